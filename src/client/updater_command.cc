/*
 * Turns an UpdaterLaunch into the updater's argument list, and such a list into a single Windows
 * command line. The order set in updater_argv is the contract with the updater, which knows its
 * arguments by position.
 */
#include "client/updater_command.h"

namespace bm::client {

std::vector<std::string> updater_argv(const UpdaterLaunch& launch) {
  return {launch.updater.text(),
          std::to_string(launch.parent_pid),
          launch.archive.text(),
          launch.sha256,
          launch.install_dir.text(),
          launch.exe_path.text(),
          launch.version,
          launch.filename,
          launch.signature_hex};
}

std::string quote_windows_argument(std::string_view argument) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal except before a quote: double them there.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line += i == 0 ? "\"" + argv[i] + "\"" : quote_windows_argument(argv[i]);
  }
  return line;
}

}  // namespace bm::client
