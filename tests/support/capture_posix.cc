/*
 * Runs a program with its standard streams redirected and returns its exit code and what it
 * printed. run_captured() makes the pipes and starts the child, pump() moves the bytes until both
 * outputs end, and only then is the child waited for. The two functions share the closing of the
 * pipe ends, which matters because a write end left open hides the end of file from its reader.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/spawn_posix.h"

namespace bm::test {

namespace {

// Both ends close on exec, so the child keeps only the copies that dup2 makes as its standard
// streams. They stay -1 if pipe2 fails, and the struct does not close them itself.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
};

// Feeds the child's input and drains both outputs together, so neither side
// blocks on a full pipe.
void pump(int in_fd, const std::string& in_text, int out_fd, int err_fd, Captured& r) {
  std::size_t written = 0;
  if (in_fd >= 0 && in_text.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  char buffer[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    // poll skips entries with a negative descriptor, so a finished stream keeps its slot as -1.
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = ::write(in_fd, in_text.data() + written, in_text.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 || written == in_text.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_fd : err_fd;
      // A hang-up is read too: bytes may still wait in the pipe, and only a read of 0 shows the
      // end.
      if (fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  // The child may end its outputs without having read all its input.
  if (in_fd >= 0) ::close(in_fd);
}

}  // namespace

Captured run_captured(const std::string& exe, const std::vector<std::string>& args,
                      const CaptureInput& input) {
  Captured r;
  SpawnVectors spawn(exe, args, input.env);

  Pipe in;
  Pipe out;
  Pipe err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input.close_stdin) {
    posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
  } else if (input.stdin_text) {
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  if (!input.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, input.cwd.c_str());
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, spawn.argv(), spawn.envp());
  // The parent's copies of the child's ends must go before pump(): with out.write still open here,
  // out.read would never reach its end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in.read);
  ::close(out.write);
  ::close(err.write);
  if (rc != 0) {
    ::close(in.write);
    ::close(out.read);
    ::close(err.read);
    r.err = "cannot start " + exe;
    return r;
  }
  pump(input.stdin_text ? in.write : -1, input.stdin_text.value_or(""), out.read, err.read, r);
  // pump() takes over in.write only when there is text to send.
  if (!input.stdin_text) ::close(in.write);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

Captured run_shell(const std::string& script, const CaptureInput& input) {
  return run_captured("/bin/sh", {"-c", script}, input);
}

}  // namespace bm::test
