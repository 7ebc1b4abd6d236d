// Starting the updater on POSIX: posix_spawn with the argument vector, and
// only the standard streams: a descriptor of the game's (a socket of its
// own, of the HTTP library's, a file it has open) must not live on in the
// updater, as it does not on Windows.
#include <spawn.h>

#include <cerrno>

#include "client/updater_command.h"
#include "platform/platform.h"

extern char** environ;

namespace bm::client {

Status start_updater(const UpdaterLaunch& launch) {
  std::vector<std::string> argv = updater_argv(launch);
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  int rc = ::posix_spawn_file_actions_init(&actions);
  if (rc != 0) return Error{"start " + argv[0] + ": " + os_error_text(rc)};
  rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  if (rc == 0)
    rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error{"start " + argv[0] + ": " + os_error_text(rc)};
  return success();
}

}  // namespace bm::client
