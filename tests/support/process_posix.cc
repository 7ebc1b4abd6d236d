/*
 * Runs a child program to its end with posix_spawn and waitpid, turning a failed start, a failed
 * wait or death by signal into an Error.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/process.h"
#include "support/spawn_posix.h"

namespace bm::test {

Result<int> run_process(const Path& exe, const std::vector<std::string>& args,
                        const std::vector<EnvOverride>& env) {
  SpawnVectors spawn(exe.text(), args, env);
  pid_t pid = 0;
  // posix_spawn returns its error code instead of setting errno, so rc goes into the message.
  const int rc =
      ::posix_spawn(&pid, exe.text().c_str(), nullptr, nullptr, spawn.argv(), spawn.envp());
  if (rc != 0) return Error{"start " + exe.text() + ": " + os_error_text(rc)};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal handled during the wait is no failure; the wait is simply repeated.
    if (errno != EINTR) return Error{"wait for " + exe.text() + ": " + os_error_text(errno)};
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return Error{exe.text() + " ended by signal " + std::to_string(WTERMSIG(status))};
}

Path build_output(const std::string& unix_path) { return Path(unix_path); }

}  // namespace bm::test
