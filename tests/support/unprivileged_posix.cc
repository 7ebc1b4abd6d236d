/*
 * Forks a child to run test code without root's rights, and hands files to the user it runs as.
 */
#include "support/unprivileged_posix.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bm::test {

int run_unprivileged(const std::function<int()>& body) {
  const bool root = ::geteuid() == 0;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Groups are changed before the user, because after setuid the child lacks the right to do so.
    // If any step fails, `body` is not run.
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool give_to_nobody(const Path& p) {
  return ::geteuid() != 0 || ::chown(p.text().c_str(), kNobody, kNobody) == 0;
}

}  // namespace bm::test
