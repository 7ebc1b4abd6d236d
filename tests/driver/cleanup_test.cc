/*
 * Exercises the clean-up and relaunch helpers on real files in a temporary directory, with a
 * FaultyPlatform in front where a particular system error is needed. The removal helpers are
 * judged by what remains on disk and in the log, while relaunch_game reports failure through its
 * result.
 */
#include "driver/cleanup.h"

#include <gtest/gtest.h>

#include "support/faulty_platform.h"
#include "support/test_util.h"

namespace bm {
namespace {

using test::FaultyPlatform;
using test::Op;

// Code 2 is "not found" on both targets (ENOENT, ERROR_FILE_NOT_FOUND).
constexpr int kNotFound = 2;

TEST(RemoveStagingDir, RemovesTheWholeTreeAndNothingElse) {
  test::TempDir tmp;
  const Path staging = tmp / "brackmoss-update-7";
  test::write_file(staging.join("Brackmoss/game.exe"), "MZ");
  test::write_file(staging.join("Brackmoss/data/deep/x.pak"), "x");
  test::write_file(tmp / "beside.txt", "keep");
  remove_staging_dir(test::real_os(), staging);
  EXPECT_EQ(test::real_os().query(staging), FileKind::kNone);
  EXPECT_EQ(test::tree_contents(tmp.path()),
            (std::vector<std::pair<std::string, std::string>>{{"beside.txt", "keep"}}));
}

// A plain file under the staging name keeps its contents, and a missing path is tolerated.
TEST(RemoveStagingDir, PathThatIsNoDirectoryIsLeftAlone) {
  test::TempDir tmp;
  test::write_file(tmp / "brackmoss-update-7", "a file");
  remove_staging_dir(test::real_os(), tmp / "brackmoss-update-7");
  EXPECT_EQ(test::read_file(tmp / "brackmoss-update-7"), "a file");
  remove_staging_dir(test::real_os(), tmp / "missing");  // no crash, no trace
}

class RemoveArchiveTest : public ::testing::Test {
 protected:
  test::TempDir tmp_;
  // Members are initialized in declaration order, so tmp_ must stay above archive_, which is built
  // from it.
  Path archive_ = tmp_ / "update.zip";
  test::MemoryLog log_;
};

TEST_F(RemoveArchiveTest, DeletesTheArchiveSilently) {
  test::write_file(archive_, "PK");
  remove_archive(test::real_os(), log_.get(), archive_);
  EXPECT_FALSE(test::file_exists(archive_));
  EXPECT_TRUE(log_.lines().empty());
}

// Two failures in a row: the first call finds no file and gets the system's own not-found error,
// then the file is created and its deletion is made to fail with code 32. Each adds one log line,
// in that order, and the archive survives the second.
TEST_F(RemoveArchiveTest, FailureIsOnlyLogged) {
  remove_archive(test::real_os(), log_.get(), archive_);  // already gone
  test::write_file(archive_, "PK");
  FaultyPlatform os(test::real_os());
  os.fail_path(Op::kDeleteFile, archive_.text(), /*code=*/32);
  remove_archive(os, log_.get(), archive_);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "  archive remove non-fatal: " + os_error_text(kNotFound),
                              "  archive remove non-fatal: " + test::injected_error(32).text}));
  EXPECT_TRUE(test::file_exists(archive_));
}

TEST(RelaunchGame, FailureGivesTheRelaunchTextAndLogsNothing) {
  test::TempDir tmp;
  const Path exe = tmp / "game.exe";
  test::MemoryLog log;
  // The exe was never written, so the real platform fails to start it with not-found.
  EXPECT_EQ(relaunch_game(test::real_os(), log.get(), exe).error(),
            "relaunch " + exe.text() + " failed: " + os_error_text(kNotFound));
  FaultyPlatform os(test::real_os());
  os.fail_nth(Op::kStartProcess, 1, /*code=*/5);
  EXPECT_EQ(relaunch_game(os, log.get(), exe).error(),
            "relaunch " + exe.text() + " failed: " + test::injected_error(5).text);
  // Both attempts share this log, so the check covers the real and the injected failure.
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace bm
