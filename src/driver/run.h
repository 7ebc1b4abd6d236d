// The run sequence: one straight pass from the log's first line to the exit
// code. The first failing step ends the run with "[updater failed] {error}".
#pragma once

#include "platform/platform.h"

namespace bm {

// The command line "--recover {install_dir}" asks for the recovery of an
// interrupted update alone (no package, no relaunch); every other command
// line is an update with its eight arguments.
inline constexpr char kRecoverOption[] = "--recover";
inline constexpr char kSetAsideOption[] = "--set-aside";

// Runs one update, or one recovery, and gives the exit code: 0 on success, 1
// on failure.
int run_updater(Platform& os);

}  // namespace bm
