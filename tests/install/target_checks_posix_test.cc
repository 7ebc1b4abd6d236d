// The lock probe against a running process: Linux refuses to open a running
// binary for writing (ETXTBSY), as Windows does with a sharing violation.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "install/target_checks.h"
#include "support/faulty_platform.h"
#include "support/test_util.h"

extern char** environ;

namespace bm {
namespace {

using test::FaultyPlatform;
using test::Op;

// A copy of a real binary at exe_path, running until stopped.
class RunningExe {
 public:
  explicit RunningExe(const Path& exe) {
    EXPECT_TRUE(test::real_os().copy_file(Path("/bin/sleep"), exe).ok());
    std::string program = exe.text();
    std::string seconds = "60";
    char* argv[] = {program.data(), seconds.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  ~RunningExe() { stop(); }
  RunningExe(const RunningExe&) = delete;
  RunningExe& operator=(const RunningExe&) = delete;

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

TEST(WaitPosixTest, RunningExeIsLockedUntilItExits) {
  test::TempDir tmp;
  const Path exe = tmp / "game";
  RunningExe game(exe);
  FaultyPlatform os(test::real_os());
  os.use_fake_clock();
  // The game exits while the updater sleeps before its fourth probe.
  os.set_hook([&](Op op, const Path&, int nth) -> std::optional<Error> {
    if (op == Op::kProbeWrite && nth == 4) game.stop();
    return std::nullopt;
  });
  ASSERT_TRUE(wait_for_exe_release(os, nullptr, exe).ok());
  EXPECT_EQ(os.count(Op::kProbeWrite), 4);
  EXPECT_EQ(os.sleeps().size(), 3u);
}

TEST(WaitPosixTest, ExeThatNeverExitsFailsWithTheProbeError) {
  test::TempDir tmp;
  const Path exe = tmp / "game";
  RunningExe game(exe);
  FaultyPlatform os(test::real_os());
  os.use_fake_clock();
  EXPECT_EQ(wait_for_exe_release(os, nullptr, exe).error(),
            exe.text() + " still locked after 30s: " + os_error_text(ETXTBSY));
}

}  // namespace
}  // namespace bm
