#include "install/exe_wait.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "support/faulty_platform.h"
#include "support/test_util.h"

namespace bm {
namespace {

using test::FaultyPlatform;
using test::Op;

// The wait runs on a fake clock: each probe fails with "locked" until the
// game lets go at `release_ms`, fake time counted from the first probe.
class WaitTest : public ::testing::Test {
 protected:
  static constexpr int kLockedCode = 32;
  static constexpr std::uint64_t kStart = 5'000'000;

  void locked_until(std::optional<std::uint64_t> release_ms) {
    os_.use_fake_clock(kStart);
    os_.set_hook([this, release_ms](Op op, const Path&, int) -> std::optional<Error> {
      if (op != Op::kProbeWrite) return std::nullopt;
      probe_times_.push_back(os_.now_ms() - kStart);
      if (release_ms && os_.now_ms() - kStart >= *release_ms) return std::nullopt;
      return test::injected_error(kLockedCode);
    });
  }
  Status wait() { return wait_for_exe_release(os_, log_.get(), exe_); }

  test::TempDir tmp_;
  Path exe_ = tmp_ / "game.exe";
  FaultyPlatform os_{test::real_os()};
  test::MemoryLog log_;
  std::vector<std::uint64_t> probe_times_;
};

TEST_F(WaitTest, ReleasedGameEndsTheWaitAtOnce) {
  test::write_file(exe_, "MZ");
  locked_until(0);
  ASSERT_TRUE(wait().ok());
  EXPECT_EQ(probe_times_, std::vector<std::uint64_t>{0});
  EXPECT_TRUE(os_.sleeps().empty());
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"  waiting for the game to exit..."});
}

// A first install has no exe yet: not found ends the wait, on the real OS.
TEST_F(WaitTest, MissingExeOrDirectoryEndsTheWait) {
  for (const Path& exe : {tmp_ / "game.exe", tmp_ / "no/such/dir/game.exe"}) {
    SCOPED_TRACE(exe.text());
    FaultyPlatform os(test::real_os());
    os.use_fake_clock();
    ASSERT_TRUE(wait_for_exe_release(os, nullptr, exe).ok());
    EXPECT_EQ(os.count(Op::kProbeWrite), 1);
    EXPECT_TRUE(os.sleeps().empty());
  }
  // A file on the way where a directory should be is not found as well.
  test::write_file(tmp_ / "file", "x");
  EXPECT_TRUE(wait_for_exe_release(test::real_os(), nullptr, tmp_ / "file/game.exe").ok());
}

TEST_F(WaitTest, EndsAtTheFirstProbeAfterTheRelease) {
  locked_until(1200);
  ASSERT_TRUE(wait().ok());
  EXPECT_EQ(probe_times_, (std::vector<std::uint64_t>{0, 250, 500, 750, 1000, 1250}));
  EXPECT_EQ(os_.sleeps(), std::vector<std::uint32_t>(5, 250));
}

// The last probe falls on the limit, and its error is the one reported.
TEST_F(WaitTest, GivesUpAfterThirtySeconds) {
  locked_until(std::nullopt);
  EXPECT_EQ(wait().error(),
            exe_.text() + " still locked after 30s: " + test::injected_error(kLockedCode).text);
  ASSERT_EQ(probe_times_.size(), 121u);
  EXPECT_EQ(probe_times_.back(), 30'000u);
  EXPECT_EQ(os_.sleeps().size(), 120u);
}

// Sleeps that overrun do not add probes: the limit is clock time, not a count.
TEST_F(WaitTest, LimitIsMeasuredOnTheClock) {
  locked_until(std::nullopt);
  os_.set_hook([this](Op op, const Path&, int) -> std::optional<Error> {
    if (op != Op::kProbeWrite) return std::nullopt;
    probe_times_.push_back(os_.now_ms() - kStart);
    os_.sleep_ms(9'000);  // the system was busy
    return test::injected_error(kLockedCode);
  });
  EXPECT_FALSE(wait().ok());
  EXPECT_EQ(probe_times_, (std::vector<std::uint64_t>{0, 9'250, 18'500, 27'750}));
}

}  // namespace
}  // namespace bm
