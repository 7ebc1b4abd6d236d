// Starting the updater: its eight arguments, with the game's own process id,
// as an argument vector (POSIX) and as the one command line Windows passes,
// quoted so that the updater's own splitting (base/arguments.h) gives back
// exactly the eight.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "base/result.h"

namespace bm::client {

struct UpdaterLaunch {
  Path updater;  // brackmoss-updater(.exe)
  std::uint32_t parent_pid = 0;
  Path archive;
  std::string sha256;
  Path install_dir;
  Path exe_path;
  std::string version;
  std::string filename;
  std::string signature_hex;
};

// The program path and the eight arguments, in the updater's order.
std::vector<std::string> updater_argv(const UpdaterLaunch& launch);

// One argument quoted for a Windows command line: in double quotes, each
// run of backslashes before a quote (or the closing quote) doubled, and each
// quote escaped.
std::string quote_windows_argument(std::string_view argument);

// The command line of `argv` (UTF-8): the program path in plain quotes (it
// cannot hold one), then each argument quoted.
std::string windows_command_line(const std::vector<std::string>& argv);

// Starts the updater and does not wait for it; the game then exits. POSIX:
// posix_spawn with the argument vector; Windows: CreateProcessW with the
// command line, no window of its own.
Status start_updater(const UpdaterLaunch& launch);

}  // namespace bm::client
