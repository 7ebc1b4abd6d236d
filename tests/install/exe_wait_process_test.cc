// The lock probe against a running program: Windows (and Wine) refuses to
// open a running .exe for writing with a sharing violation, Linux a running
// binary with ETXTBSY.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "install/exe_wait.h"
#include "support/faulty_platform.h"
#include "support/process.h"
#include "support/test_util.h"

namespace bm {
namespace {

using test::FaultyPlatform;
using test::Op;

// Waits for the other process, giving up after 20 s.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A copy of the sleeper at exe_path, running until stopped.
class RunningExe {
 public:
  explicit RunningExe(const Path& exe) : exe_(exe) {
    EXPECT_TRUE(test::real_os().copy_file(test::sleeper_exe(), exe_).ok());
    EXPECT_TRUE(test::real_os().start_process(exe_).ok());
    // The process may map its image only after the start returns.
    EXPECT_TRUE(eventually([&] { return !test::real_os().probe_write(exe_).ok(); }))
        << "the sleeper never locked its exe";
  }
  ~RunningExe() { stop(); }
  RunningExe(const RunningExe&) = delete;
  RunningExe& operator=(const RunningExe&) = delete;

  // Returns once the process has exited and let go of its exe.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    test::write_file(Path(exe_.text() + ".stop"), "");
    EXPECT_TRUE(eventually([&] { return test::real_os().probe_write(exe_).ok(); }))
        << "the sleeper did not exit";
  }

 private:
  Path exe_;
  bool stopped_ = false;
};

TEST(WaitForRunningExeTest, RunningExeIsLockedUntilItExits) {
  test::TempDir tmp;
  const Path exe = tmp / "game.exe";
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

TEST(WaitForRunningExeTest, ExeThatNeverExitsFailsWithTheProbeError) {
  test::TempDir tmp;
  const Path exe = tmp / "game.exe";
  RunningExe game(exe);
  // The system's own refusal of a running program, whatever its code.
  const Status lock = test::real_os().probe_write(exe);
  ASSERT_FALSE(lock.ok());
  EXPECT_NE(lock.error_kind(), ErrorKind::kNotFound);
  FaultyPlatform os(test::real_os());
  os.use_fake_clock();
  EXPECT_EQ(wait_for_exe_release(os, nullptr, exe).error(),
            exe.text() + " still locked after 30s: " + lock.error());
}

}  // namespace
}  // namespace bm
