#include "install/apply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "install/install_fixture.h"
#include "support/faulty_platform.h"
#include "support/test_util.h"

namespace bm {
namespace {

using test::FaultyPlatform;
using test::Op;

// With two conflicting targets, the one applied first is the one reported.
TEST_F(ApplyTest, ApplicationOrderDecidesWhichConflictIsReported) {
  const struct {
    const char* first;
    const char* second;
  } kCases[] = {{"C.txt", "a.txt"}, {"b/c.txt", "b.txt"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.first);
    test::TempDir tmp;
    const Path stage = tmp / "stage";
    const Path install = tmp / "install";
    for (const char* f : {"a.txt", "C.txt", "b.txt", "b/c.txt"})
      test::write_file(stage.join(f), "n");
    test::write_file(install.join(c.second).join("inner"), "");
    test::write_file(install.join(c.first).join("inner"), "");
    EXPECT_EQ(install_staged_build(test::real_os(), nullptr, stage, install).error(),
              "update failed on " + native(c.first) + "; rolled back: " +
                  install.join(native(c.first)).text() + " exists and is not a file");
  }
}

TEST_F(ApplyTest, DirectoryAtTargetRollsBackEarlierFiles) {
  installed({{"a.txt", "old a"}, {"m.txt/inner", "dir"}});
  stage({{"a.txt", "new a"}, {"b.txt", "new b"}, {"m.txt", "new m"}, {"z.txt", "new z"}});
  const Tree before = installation();
  const std::string error = target("m.txt") + " exists and is not a file";
  EXPECT_EQ(install().error(), "update failed on m.txt; rolled back: " + error);
  EXPECT_EQ(log_.lines(), (Lines{kNoMarker, failed_line("m.txt", error)}));
  EXPECT_EQ(installation(), before);
}

// Creating the parent fails, so the file below it fails like any other.
TEST_F(ApplyTest, FileWhereParentDirectoryIsNeededRollsBack) {
  installed({{"a.txt", "old a"}, {"sub", "a file"}});
  stage({{"a.txt", "new a"}, {"sub/x.txt", "new x"}});
  const Tree before = installation();
  Status expected = test::real_os().create_directories(install_.join("sub"));
  ASSERT_FALSE(expected.ok());
  EXPECT_EQ(install().error(),
            "update failed on " + native("sub/x.txt") + "; rolled back: " + expected.error());
  EXPECT_EQ(installation(), before);
}

// New files go; the directories made for them stay.
TEST_F(ApplyTest, RollbackDeletesNewFilesAndKeepsNewDirectories) {
  installed({{"keep.txt", "old"}, {"zz.txt/inner", ""}});
  stage({{"keep.txt", "new"}, {"new/dir/n.txt", "new"}, {"zz.txt", "new"}});
  const Tree before = installation();
  EXPECT_FALSE(install().ok());
  EXPECT_EQ(installation(), before);
  EXPECT_EQ(test::real_os().query(install_.join("new/dir")), FileKind::kDirectory);
}

// A leftover backup is cleared before the exe is moved to that name, and no
// backup outlives a successful update.
TEST_F(ApplyTest, SuccessReplacesAddsAndLeavesNoBackup) {
  installed({{"game.exe", "v1"},
             {"game.exe.bmbak", "leftover"},
             {"data/x.pak", "v1"},
             {"user.cfg", "mine"}});
  stage({{"game.exe", "v2"}, {"data/x.pak", "v2"}, {"new.dll", "v2"}});
  FaultyPlatform os(test::real_os());
  ASSERT_TRUE(install(os).ok());
  EXPECT_EQ(
      installation(),
      (Tree{{"data/x.pak", "v2"}, {"game.exe", "v2"}, {"new.dll", "v2"}, {"user.cfg", "mine"}}));
  EXPECT_EQ(log_.lines(), (Lines{kNoMarker, "  write:       OK (3 files)"}));
  const std::vector<std::string>& calls = os.calls();
  const auto cleared =
      std::find(calls.begin(), calls.end(), "delete_file " + target("game.exe") + ".bmbak");
  const auto moved =
      std::find(calls.begin(), calls.end(),
                "rename_replace " + target("game.exe") + " -> " + target("game.exe") + ".bmbak");
  EXPECT_LT(cleared, moved);
  EXPECT_NE(moved, calls.end());
}

// Any single copy failure undoes the files before it, newest first.
TEST_F(ApplyTest, CopyFailingOnTheThirdFileUndoesAllThree) {
  installed({{"1.txt", "old 1"}, {"3.txt", "old 3"}});
  stage({{"1.txt", "new"}, {"2.txt", "new"}, {"3.txt", "new"}, {"4.txt", "new"}});
  const Tree before = installation();
  FaultyPlatform os(test::real_os());
  os.fail_nth(Op::kCopyFile, 3, /*code=*/28);
  const std::string error = test::injected_error(28).text;
  EXPECT_EQ(install(os).error(), "update failed on 3.txt; rolled back: " + error);
  EXPECT_EQ(log_.lines(), (Lines{kNoMarker, failed_line("3.txt", error)}));
  EXPECT_EQ(installation(), before);

  const std::vector<std::string>& calls = os.calls();
  const auto failed =
      std::find(calls.begin(), calls.end(),
                "copy_file " + stage_.join("3.txt").text() + " -> " + target("3.txt"));
  ASSERT_NE(failed, calls.end());
  EXPECT_EQ(std::vector<std::string>(failed + 1, calls.end()),
            (std::vector<std::string>{
                "rename_replace " + target("3.txt") + ".bmbak -> " + target("3.txt"),
                "delete_file " + target("2.txt"),
                "delete_file " + target("1.txt"),
                "rename_replace " + target("1.txt") + ".bmbak -> " + target("1.txt"),
                "delete_file " + target(".brackmoss-update"),
            }));
}

// A failed rollback action is reported and the rest of the rollback goes on;
// a backup that could not be put back stays where it is, and so does the
// record that lets the next run finish the rollback.
TEST_F(ApplyTest, RollbackErrorsAreJoinedInTheOrderTheyArose) {
  installed({{"1.txt", "old 1"}, {"2.txt", "old 2"}, {"3.txt", "old 3"}});
  stage({{"1.txt", "new"}, {"2.txt", "new"}, {"3.txt", "new"}});
  FaultyPlatform os(test::real_os());
  os.fail_nth(Op::kCopyFile, 3, /*code=*/28);
  os.fail_path(Op::kDeleteFile, target("2.txt"), /*code=*/32);
  os.fail_path(Op::kRenameReplace, target("1.txt") + ".bmbak", /*code=*/5);
  EXPECT_EQ(install(os).error(), "fatal: update failed on 3.txt (" + test::injected_error(28).text +
                                     ") and rollback hit errors: remove " + target("2.txt") + ": " +
                                     test::injected_error(32).text + "; restore " +
                                     target("1.txt") + ": " + test::injected_error(5).text);
  const Tree left = installation();
  ASSERT_EQ(left.front().first, ".brackmoss-update");
  EXPECT_EQ(Tree(left.begin() + 1, left.end()), (Tree{{"1.txt.bmbak", "old 1"},
                                                      {"2.txt", "new"},
                                                      {"2.txt.bmbak", "old 2"},
                                                      {"3.txt", "old 3"}}));
}

TEST_F(ApplyTest, BackupThatCannotBeDeletedDoesNotFailTheUpdate) {
  installed({{"game.exe", "v1"}});
  stage({{"game.exe", "v2"}});
  FaultyPlatform os(test::real_os());
  os.fail_path(Op::kDeleteFile, target("game.exe") + ".bmbak", /*code=*/32);
  ASSERT_TRUE(install(os).ok());
  EXPECT_EQ(installation(), (Tree{{"game.exe", "v2"}, {"game.exe.bmbak", "v1"}}));
  EXPECT_EQ(log_.lines(), (Lines{kNoMarker, "  write:       OK (1 files)"}));
}

// A build that ships x and x.bmbak must keep its own x.bmbak: by the time
// the backups go, that name holds the shipped file.
TEST_F(ApplyTest, ShippedFileNamedLikeABackupIsKept) {
  installed({{"game.exe", "v1"}});
  stage({{"game.exe", "v2"}, {"game.exe.bmbak", "shipped"}});
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(installation(), (Tree{{"game.exe", "v2"}, {"game.exe.bmbak", "shipped"}}));
}

// On a volume that ignores case, a.txt's backup name reaches the shipped
// A.TXT.bmbak installed just before: the update fails rather than replace the
// shipped file with the old a.txt. Where case matters these are two files
// and the update goes through.
TEST_F(ApplyTest, ShippedFileUnderAnotherSpellingOfABackupNameIsNeverReplaced) {
  installed({{"a.txt", "old a"}});
  stage({{"A.TXT.bmbak", "shipped"}, {"a.txt", "new a"}});
  const bool ignores_case = test::file_exists(install_.join("A.TXT"));
  const Tree before = installation();
  Status outcome = install();
  if (!ignores_case) {
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(installation(), (Tree{{"A.TXT.bmbak", "shipped"}, {"a.txt", "new a"}}));
    return;
  }
  EXPECT_EQ(outcome.error(), "update failed on a.txt; rolled back: cannot move " + target("a.txt") +
                                 " aside: " + target("a.txt") +
                                 ".bmbak holds a file this update must keep");
  EXPECT_EQ(installation(), before);
}

// A build that ships x.bmbak, installed over one that shipped it too: the
// previous x.bmbak moves on to make room for x's backup, and a rollback puts
// both previous files back.
TEST_F(ApplyTest, PreviousFileAtABackupNameMovesOnAndComesBack) {
  installed({{"x", "old x"}, {"x.bmbak", "old shipped"}});
  stage({{"x", "new x"}, {"x.bmbak", "new shipped"}, {"y", "new y"}});
  const Tree before = installation();
  FaultyPlatform os(test::real_os());
  os.fail_nth(Op::kCopyFile, 3, /*code=*/28);
  EXPECT_FALSE(install(os).ok());
  EXPECT_EQ(installation(), before);
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(installation(), (Tree{{"x", "new x"}, {"x.bmbak", "new shipped"}, {"y", "new y"}}));
}

// A name that appears at a target after the previous file moved aside is
// never written through: the copy only creates a new file, so the file fails
// and the previous build comes back.
TEST_F(ApplyTest, NameAppearingAtATargetBeforeTheCopyFailsTheFile) {
  installed({{"1.txt", "old 1"}, {"2.txt", "old 2"}});
  stage({{"1.txt", "new"}, {"2.txt", "new"}, {"3.txt", "new"}});
  const Tree before = installation();
  test::write_file(volume_ / "taken", "");
  const Status exists = test::real_os().copy_file(stage_.join("1.txt"), volume_ / "taken");
  ASSERT_EQ(exists.error_kind(), ErrorKind::kAlreadyExists);
  FaultyPlatform os(test::real_os());
  os.set_hook([&](Op op, const Path& path, int) -> std::optional<Error> {
    if (op == Op::kCopyFile && path == stage_.join("2.txt"))
      test::write_file(install_.join("2.txt"), "planted");
    return std::nullopt;
  });
  EXPECT_EQ(install(os).error(), "update failed on 2.txt; rolled back: " + exists.error());
  EXPECT_EQ(installation(), before);
}

TEST_F(ApplyTest, ListingFailureChangesNothing) {
  installed({{"a.txt", "old"}});
  stage({{"a.txt", "new"}, {"sub/b.txt", "new"}});
  FaultyPlatform os(test::real_os());
  os.fail_nth(Op::kListDirectory, 2, /*code=*/5);
  EXPECT_EQ(install(os).error(), "list staged build: " + test::injected_error(5).text);
  EXPECT_EQ(installation(), (Tree{{"a.txt", "old"}}));
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
}  // namespace bm
