// Starting the updater on POSIX: posix_spawn with the argument vector.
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
  // The pointers refer into `argv`, so it must stay alive and unchanged until posix_spawn returns.
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, pointers.data(), environ);
  // posix_spawn returns the error number itself, so the message is made from `rc` and not from
  // errno.
  if (rc != 0) return Error{"start " + argv[0] + ": " + os_error_text(rc)};
  return success();
}

}  // namespace bm::client
