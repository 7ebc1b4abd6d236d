// The updater run as the player while an earlier run as another user (an
// elevated one) left its traces: a killed run's lock file, a folder the
// player cannot read. The documented ways on stay open.
#include "support/unprivileged_posix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/path_rules.h"
#include "support/process.h"
#include "support/test_util.h"

namespace bm {
namespace {

using Tree = std::vector<std::pair<std::string, std::string>>;

class UnprivilegedRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave files of another user";
    install_ = dir_ / "game";
    logs_ = dir_ / "temp";
    mine(dir_.path());
    for (const Path& p : {install_, logs_}) {
      ASSERT_TRUE(test::real_os().create_directories(p).ok());
      mine(p);
    }
  }
  // Gives `p` to the player.
  void mine(const Path& p) { ASSERT_TRUE(test::give_to_nobody(p)) << p.text(); }
  void write_mine(const std::string& rel, const std::string& content) {
    test::write_file(install_.join(rel), content);
    for (Path p = install_.join(rel); p.text() != install_.text(); p = *parent_path(p)) mine(p);
  }
  // The updater with these arguments as the player: its exit code.
  int run_as_player(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                    test::updater_exe().text()};
    all.insert(all.end(), args.begin(), args.end());
    Result<int> code = test::run_process(Path("/usr/bin/setpriv"), all,
                                         {{"TEMP", logs_.text()}, {"TMPDIR", logs_.text()}});
    EXPECT_TRUE(code.ok()) << code.error();
    return code.ok() ? code.value() : -1;
  }
  std::vector<std::string> log() { return test::read_lines(logs_.join("brackmoss_updater.log")); }

  test::TempDir dir_;
  Path install_, logs_;
};

// A killed elevated run's lock file, whatever its permission bits: the
// player's run takes it over and goes on, and it is gone afterwards.
TEST_F(UnprivilegedRunTest, AKilledElevatedRunsLockIsTakenOver) {
  write_mine("game.exe", "v1");
  const Path lock = install_.join(".brackmoss-lock");
  for (const mode_t mode : {mode_t{0644}, mode_t{0600}, mode_t{0000}}) {
    SCOPED_TRACE(mode);
    test::write_file(lock, "");
    ASSERT_EQ(::chmod(lock.text().c_str(), mode), 0);
    EXPECT_EQ(run_as_player({"--recover", install_.text()}), 0);
    EXPECT_EQ(log().back(), "[updater ok]");
    EXPECT_FALSE(test::file_exists(lock));
    EXPECT_EQ(test::tree_contents(install_), (Tree{{"game.exe", "v1"}}));
  }
  // In a folder of another user's, where the player may not replace it: a
  // file the player can read is still locked (flock needs only read
  // access) and stays; one the player cannot read fails the run with the
  // way on.
  ASSERT_EQ(::chown(install_.text().c_str(), 0, 0), 0);
  test::write_file(lock, "");
  ASSERT_EQ(::chmod(lock.text().c_str(), 0644), 0);
  EXPECT_EQ(run_as_player({"--recover", install_.text()}), 0);
  EXPECT_EQ(log().back(), "[updater ok]");
  EXPECT_TRUE(test::file_exists(lock));
  ASSERT_EQ(::chmod(lock.text().c_str(), 0600), 0);
  EXPECT_EQ(run_as_player({"--recover", install_.text()}), 1);
  EXPECT_EQ(log().back(), "[updater failed] lock " + lock.text() + ": " + os_error_text(EACCES) +
                              "; if no run of the updater is working on " + install_.text() +
                              ", delete " + lock.text() + " and try again");
  EXPECT_TRUE(test::file_exists(lock));
}

// A damaged record, and a folder of another user's that the player cannot
// list (0700): --set-aside skips it with a line in the log, keeps what it
// holds, and sets aside the rest.
TEST_F(UnprivilegedRunTest, SetAsideSkipsAFolderThePlayerCannotList) {
  write_mine("game.exe", "v2");
  write_mine("game.exe.bmbak", "v1");
  write_mine("data/a.pak.bmbak", "old a");
  write_mine(".brackmoss-update", "brackmoss-update 2\nstate comm");
  test::write_file(install_.join("logs/crash.txt.bmbak"), "another user's");
  ASSERT_EQ(::chmod(install_.join("logs").text().c_str(), 0700), 0);
  EXPECT_EQ(run_as_player({"--set-aside", install_.text()}), 0);
  const std::vector<std::string> lines = log();
  EXPECT_EQ(lines.back(), "[updater ok]");
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "  set aside:   skipped logs (cannot list it: " + os_error_text(EACCES) + ")"),
      lines.end());
  EXPECT_EQ(test::tree_contents(install_),
            (Tree{{".brackmoss-set-aside-1/.brackmoss-update", "brackmoss-update 2\nstate comm"},
                  {".brackmoss-set-aside-1/data/a.pak.bmbak", "old a"},
                  {".brackmoss-set-aside-1/game.exe.bmbak", "v1"},
                  {"game.exe", "v2"},
                  {"logs/crash.txt.bmbak", "another user's"}}));
}

}  // namespace
}  // namespace bm
