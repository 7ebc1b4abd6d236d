#include "driver/console_usage.h"

namespace bm {

// The updater runs in the GUI subsystem, without a console: nothing could
// show the text, and the run must log and refuse a wrong argument count.
bool print_usage_if_asked(int /*argc*/, char** /*argv*/) { return false; }

}  // namespace bm
