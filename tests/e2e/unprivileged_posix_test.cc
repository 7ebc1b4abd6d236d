// The updater run as the player while an earlier run as another user (an
// elevated one) left its traces: a killed run's lock file, a folder the
// player cannot read. The documented ways on stay open.
#include "support/unprivileged_posix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "base/path_rules.h"
#include "e2e/fixtures.h"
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
  // Names first, then contents by name, so that a failure names the file
  // instead of printing the game's bytes.
  void expect_unchanged(const Tree& before) {
    const Tree after = test::tree_contents(install_);
    std::vector<std::string> names_before, names_after;
    for (const auto& f : before) names_before.push_back(f.first);
    for (const auto& f : after) names_after.push_back(f.first);
    ASSERT_EQ(names_after, names_before);
    for (std::size_t i = 0; i < before.size(); ++i) {
      EXPECT_TRUE(after[i].second == before[i].second) << before[i].first << " changed";
    }
  }
  std::vector<std::string> log() { return test::read_lines(logs_.join("brackmoss_updater.log")); }

  test::TempDir dir_;
  Path install_, logs_;
};

// An update as the player over an installation the player may write only in
// part, or not at all (a machine-wide install whose folders another user
// owns): the run fails on the first file it may not write, puts back what it
// had already replaced, names that file in the log, and leaves every file as
// it was.
TEST_F(UnprivilegedRunTest, AnUpdateThePlayerMayNotWriteFailsAndRollsBack) {
  const std::string denied = os_error_text(EACCES);
  const std::string lock = install_.join(".brackmoss-lock").text();
  struct Case {
    const char* others;  // the folder left to root, relative to the installation
    std::vector<std::string> tail;
  };
  const std::vector<Case> kCases = {
      {"data",
       {"  write data/level1.pak FAILED: " + denied + " \xE2\x80\x94 rolling back",
        "[updater failed] update failed on data/level1.pak; rolled back: " + denied}},
      {"config",
       {"  write config/empty.cfg FAILED: " + denied + " \xE2\x80\x94 rolling back",
        "[updater failed] update failed on config/empty.cfg; rolled back: " + denied}},
      {"", {"[updater failed] lock " + lock + ": " + denied}},
  };
  const Path downloads = dir_ / "downloads";
  ASSERT_TRUE(test::real_os().create_directories(downloads).ok());
  mine(downloads);
  std::map<std::string, std::string> manifest = test::read_manifest("update-2.0");
  const Path archive = downloads.join(manifest["filename"]);
  const std::string package = test::read_file(test::fixtures().join("update-2.0.zip"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.others);
    ASSERT_TRUE(test::real_os().remove_tree(install_).ok());
    ASSERT_TRUE(test::real_os().create_directories(install_).ok());
    mine(install_);
    for (const auto& [rel, data] : test::tree_contents(test::fixtures().join("v1"))) {
      write_mine(rel, data);
    }
    test::write_file(archive, package);
    mine(archive);
    ASSERT_EQ(::chown(install_.join(c.others).text().c_str(), 0, 0), 0);
    const Tree before = test::tree_contents(install_);

    EXPECT_EQ(run_as_player({"4242", archive.text(), manifest["sha256"], install_.text(),
                             install_.join("game.exe").text(), manifest["version"],
                             manifest["filename"], manifest["signature_hex"]}),
              1);
    const std::vector<std::string> lines = log();
    ASSERT_GE(lines.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(c.tail.size()),
                                       lines.end()),
              c.tail);
    expect_unchanged(before);
    EXPECT_TRUE(test::file_exists(archive));
    // Only the log stays in the player's temporary folder: no staging left.
    EXPECT_EQ(test::tree_contents(logs_).size(), 1u);
    ASSERT_EQ(::unlink(logs_.join("brackmoss_updater.log").text().c_str()), 0);
  }
}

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
