// The run sequence: one straight pass from the log's first line to the exit
// code. The first failing step ends the run with "[updater failed] {error}".
#pragma once

#include "platform/platform.h"

namespace bm {

// Runs one update and gives the exit code: 0 on success, 1 on failure.
int run_updater(Platform& os);

}  // namespace bm
