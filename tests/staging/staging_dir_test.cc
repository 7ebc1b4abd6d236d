#include "staging/staging_dir.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/faulty_platform.h"
#include "support/test_util.h"

namespace bm::test {
namespace {

class StagingDirTest : public ::testing::Test {
 protected:
  StagingDirTest() : os_(real_os()) {
    os_.set_temp_dir(tmp_.path());
    os_.set_process_id(4242);
  }
  Path staging() const { return tmp_.path().join("brackmoss-update-4242"); }
  std::string refused() const {
    return "staging dir " + staging().text() + " already exists; refusing to reuse it";
  }

  TempDir tmp_;
  FaultyPlatform os_;
  MemoryLog log_;
};

TEST_F(StagingDirTest, CreatesTheDirectoryAndLogsIt) {
  Result<Path> made = create_staging_dir(os_, log_.get());
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made.value(), staging());
  EXPECT_EQ(real_os().query(staging()), FileKind::kDirectory);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"  staging:     " + staging().text()});
}

// Whatever stands at the path, from an earlier run or anyone else, is left
// exactly as found.
TEST_F(StagingDirTest, RefusesWhatIsAlreadyThere) {
  for (bool directory : {true, false}) {
    SCOPED_TRACE(directory ? "directory" : "file");
    if (directory) {
      write_file(staging().join("old.txt"), "left over");
    } else {
      write_file(staging(), "a file");
    }
    Result<Path> made = create_staging_dir(os_, log_.get());
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), refused());
    if (directory) {
      EXPECT_EQ(tree_contents(staging()),
                (std::vector<std::pair<std::string, std::string>>{{"old.txt", "left over"}}));
      ASSERT_TRUE(real_os().remove_tree(staging()).ok());
    } else {
      EXPECT_EQ(read_file(staging()), "a file");
      ASSERT_TRUE(real_os().delete_file(staging()).ok());
    }
    EXPECT_TRUE(log_.lines().empty());
  }
}

TEST_F(StagingDirTest, CreatesAMissingTempDirWithItsParents) {
  const Path temp = tmp_.path().join("a").join("b");
  os_.set_temp_dir(temp);
  Result<Path> made = create_staging_dir(os_, log_.get());
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made.value(), temp.join("brackmoss-update-4242"));
  EXPECT_EQ(real_os().query(made.value()), FileKind::kDirectory);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"  staging:     " + made.value().text()});
}

// A killed run's directory goes, silently, with everything in it; a live
// run's directory, and anything not named and made as a staging directory,
// stays as it is.
TEST_F(StagingDirTest, RemovesTheDirectoriesOfRunsThatNoLongerExist) {
  os_.set_live_processes({77});
  write_file(tmp_ / "brackmoss-update-55/Brackmoss/data/a.pak", "left over");
  write_file(tmp_ / "brackmoss-update-56/b.txt", "left over");
  const char* const kKept[] = {"brackmoss-update-77/in-use.txt", "brackmoss-update-055/x",
                               "brackmoss-update-5x/x",          "brackmoss-update-/x",
                               "brackmoss-update-99999999999/x", "other-55/x"};
  for (const char* kept : kKept) write_file(tmp_ / kept, "keep");
  write_file(tmp_ / "brackmoss-update-57", "a file");
  Result<Path> made = create_staging_dir(os_, log_.get());
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"  staging:     " + staging().text()});
  EXPECT_EQ(real_os().query(tmp_ / "brackmoss-update-55"), FileKind::kNone);
  EXPECT_EQ(real_os().query(tmp_ / "brackmoss-update-56"), FileKind::kNone);
  for (const char* kept : kKept) EXPECT_EQ(read_file(tmp_ / kept), "keep") << kept;
  EXPECT_EQ(read_file(tmp_ / "brackmoss-update-57"), "a file");
}

// A leftover that cannot be removed is reported and does not stop the run;
// a temporary directory that cannot be listed neither.
TEST_F(StagingDirTest, LeftoverFailuresAreLoggedAndTheRunGoesOn) {
  os_.set_live_processes({});
  write_file(tmp_ / "brackmoss-update-55/a.txt", "left over");
  write_file(tmp_ / "brackmoss-update-56/b.txt", "left over");
  const Path stuck = tmp_ / "brackmoss-update-55";
  os_.fail_path(Op::kRemoveTree, stuck.text(), 5);
  Result<Path> made = create_staging_dir(os_, log_.get());
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"  leftover staging remove non-fatal " +
                                                        stuck.text() + ": " + os_error_text(5),
                                                    "  staging:     " + staging().text()}));
  EXPECT_EQ(real_os().query(tmp_ / "brackmoss-update-56"), FileKind::kNone);

  ASSERT_TRUE(real_os().create_directories(tmp_ / "other").ok());
  FaultyPlatform os(real_os());
  os.set_temp_dir(tmp_ / "other");
  os.fail_nth(Op::kListDirectory, 1, 5);
  MemoryLog log;
  made = create_staging_dir(os, log.get());
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(log.lines()[0], "  leftover staging remove non-fatal " + (tmp_ / "other").text() +
                                ": " + os_error_text(5));
}

// Someone who creates the directory between the presence test and our
// creation would control what gets installed: it is refused, not adopted.
TEST_F(StagingDirTest, RefusesADirectoryOrFileMadeInTheRace) {
  for (bool directory : {true, false}) {
    SCOPED_TRACE(directory ? "directory" : "file");
    os_.set_hook([&](Op op, const Path& p, int) -> std::optional<Error> {
      if (op != Op::kCreateDirectoryExclusive) return std::nullopt;
      if (directory) {
        EXPECT_TRUE(real_os().create_directories(p).ok());
      } else {
        write_file(p, "planted");
      }
      return std::nullopt;
    });
    Result<Path> made = create_staging_dir(os_, log_.get());
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), refused());
    EXPECT_TRUE(log_.lines().empty());
    if (directory) {
      ASSERT_TRUE(real_os().remove_tree(staging()).ok());
    } else {
      ASSERT_TRUE(real_os().delete_file(staging()).ok());
    }
  }
}

// "Already exists" with nothing there that the system can describe (a
// dangling link) is a failed creation, not someone else's directory.
TEST_F(StagingDirTest, AlreadyExistsWithNothingThereIsACreationFailure) {
  const int code = 17;
  os_.fail_nth(Op::kCreateDirectoryExclusive, 1, code, false, ErrorKind::kAlreadyExists);
  Result<Path> made = create_staging_dir(os_, log_.get());
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "create staging " + staging().text() + ": " + os_error_text(code));
}

// A file where the temporary directory should be stands above the staging
// directory: the system's "not a directory" / "path not found", as for any
// file higher up, not the "already exists" of creating the temp dir itself.
TEST_F(StagingDirTest, FileAsTheTempDirIsAFileAboveTheStagingDir) {
#ifdef _WIN32
  const int kCodeFileAbove = 3;  // ERROR_PATH_NOT_FOUND
#else
  const int kCodeFileAbove = ENOTDIR;
#endif
  const Path temp = tmp_.path().join("temp");
  write_file(temp, "a file");
  os_.set_temp_dir(temp);
  Result<Path> made = create_staging_dir(os_, log_.get());
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "create staging " + temp.join("brackmoss-update-4242").text() + ": " +
                              os_error_text(kCodeFileAbove));
  EXPECT_EQ(read_file(temp), "a file");
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(StagingDirTest, CreationFailures) {
  for (Op op : {Op::kCreateDirectories, Op::kCreateDirectoryExclusive}) {
    FaultyPlatform os(real_os());
    os.set_temp_dir(tmp_.path().join("missing"));
    os.set_process_id(7);
    os.fail_nth(op, 1, 5);
    Result<Path> made = create_staging_dir(os, log_.get());
    ASSERT_FALSE(made.ok());
    const Path staging = tmp_.path().join("missing").join("brackmoss-update-7");
    EXPECT_EQ(made.error(), "create staging " + staging.text() + ": " + os_error_text(5));
    EXPECT_TRUE(log_.lines().empty());
  }
}

}  // namespace
}  // namespace bm::test
