// brackmoss-updater: started by the game with eight arguments, performs one
// update with no window and no console, and ends with exit code 0 or 1.
#include "driver/console_usage.h"
#include "driver/run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  if (bm::print_usage_if_asked(argc, argv)) return 0;
  return bm::run_updater(bm::system_platform(argc, argv));
}
