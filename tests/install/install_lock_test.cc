// The one-run-at-a-time lock of an installation, on every volume: what the
// game's side can see of it, and that nothing another program does to its
// name lets a second run in or makes a run delete what is not its own.
#include "install/install_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "support/faulty_platform.h"
#include "support/memory_platform.h"
#include "support/test_util.h"

namespace bm {
namespace {

class InstallLockTest : public ::testing::TestWithParam<test::Volume> {
 protected:
  InstallLockTest() : volume_(GetParam()), fs_(volume_.os()), install_(volume_ / "game") {
    EXPECT_TRUE(fs_.create_directories(install_).ok());
  }
  Path lock_path() const { return install_.join(kInstallLockName); }
  bool posix_rules() const {
#ifdef _WIN32
    return GetParam() == test::Volume::kMemoryPosix;
#else
    return GetParam() != test::Volume::kMemoryWindows;
#endif
  }
  LockState probe() {
    Result<LockState> state = probe_installation_lock(fs_, install_);
    EXPECT_TRUE(state.ok()) << state.error();
    return state.ok() ? state.value() : LockState::kFree;
  }
  std::string busy() const {
    return "another run of the updater is working on " + install_.text() + "; refusing";
  }

  test::TestVolume volume_;
  Platform& fs_;
  Path install_;
};
INSTANTIATE_TEST_SUITE_P(Volumes, InstallLockTest, ::testing::ValuesIn(test::kEveryVolume),
                         test::VolumeName());

// The probe tells a live run from a lock file left behind and from none,
// changing nothing; the lock it saw stays the holder's.
TEST_P(InstallLockTest, ProbeTellsHeldFreeAndNoLockApart) {
  EXPECT_EQ(probe(), LockState::kNoFile);
  EXPECT_FALSE(test::file_exists(fs_, lock_path()));
  Result<LockState> no_folder = probe_installation_lock(fs_, volume_ / "missing");
  ASSERT_TRUE(no_folder.ok()) << no_folder.error();
  EXPECT_EQ(no_folder.value(), LockState::kNoFile);
  {
    Result<InstallLock> held = lock_installation(fs_, install_, /*create=*/false);
    ASSERT_TRUE(held.ok()) << held.error();
    ASSERT_TRUE(test::file_exists(fs_, lock_path()));
    EXPECT_EQ(probe(), LockState::kHeld);
    EXPECT_EQ(probe(), LockState::kHeld);
    Result<InstallLock> second = lock_installation(fs_, install_, /*create=*/false);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), busy());
  }
  EXPECT_EQ(probe(), LockState::kNoFile);
  // A file that no run holds: a killed run's on POSIX.
  test::write_file(fs_, lock_path(), "");
  EXPECT_EQ(probe(), LockState::kFree);
  EXPECT_TRUE(test::file_exists(fs_, lock_path()));
  Result<InstallLock> taken = lock_installation(fs_, install_, /*create=*/false);
  ASSERT_TRUE(taken.ok()) << taken.error();
  EXPECT_EQ(probe(), LockState::kHeld);
  taken.value().release();
  EXPECT_FALSE(test::file_exists(fs_, lock_path()));
}

// The lock is install_dir's own: another installation's runs go on beside
// it, and it is the file of that name in install_dir that a run holds.
TEST_P(InstallLockTest, EachInstallationHasItsOwnLock) {
  const Path other = volume_ / "other";
  ASSERT_TRUE(fs_.create_directories(other).ok());
  Result<InstallLock> first = lock_installation(fs_, install_, /*create=*/false);
  ASSERT_TRUE(first.ok()) << first.error();
  Result<InstallLock> beside = lock_installation(fs_, other, /*create=*/false);
  ASSERT_TRUE(beside.ok()) << beside.error();
  EXPECT_TRUE(beside.value().held());
  EXPECT_EQ(fs_.entry_kind(lock_path()), EntryKind::kFile);
  EXPECT_EQ(fs_.entry_kind(other.join(kInstallLockName)), EntryKind::kFile);
  Result<LockState> state = fs_.probe_lock(lock_path());
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(state.value(), LockState::kHeld);
}

// While a run holds the lock another program deletes its file, or puts a
// file of its own there: a second run is still refused, and the holder's
// end leaves the other program's file alone. (Windows refuses to delete or
// replace a file open without sharing.)
TEST_P(InstallLockTest, TheNameGoingOrReplacedLetsNoSecondRunIn) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "deleted");
    Result<InstallLock> held = lock_installation(fs_, install_, /*create=*/false);
    ASSERT_TRUE(held.ok()) << held.error();
    Status deleted = fs_.delete_file(lock_path());
    if (!posix_rules()) {
      EXPECT_FALSE(deleted.ok());
      test::write_file(fs_, volume_ / "mine", "someone else's");
      EXPECT_FALSE(fs_.rename_replace(volume_ / "mine", lock_path()).ok());
      EXPECT_EQ(probe(), LockState::kHeld);
      continue;
    }
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    if (replaced) test::write_file(fs_, lock_path(), "someone else's");
    EXPECT_EQ(probe(), LockState::kHeld);
    Result<InstallLock> second = lock_installation(fs_, install_, /*create=*/false);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), busy());
    held.value().release();
    if (replaced) {
      EXPECT_EQ(test::read_file(fs_, lock_path()), "someone else's");
      ASSERT_TRUE(fs_.delete_file(lock_path()).ok());
    } else {
      EXPECT_FALSE(test::file_exists(fs_, lock_path()));
    }
    Result<InstallLock> after = lock_installation(fs_, install_, /*create=*/false);
    ASSERT_TRUE(after.ok()) << after.error();
  }
}

// Any failure but "held by another run" ends the run: it never goes on
// without the lock. The text names the lock file and the cause.
TEST_P(InstallLockTest, AFailureOtherThanBusyIsAnErrorNotAnUnlockedRun) {
  struct Case {
    int code;
    ErrorKind kind;
    bool busy;
  };
  for (const Case& c :
       {Case{EACCES, ErrorKind::kOther, false}, Case{ENOENT, ErrorKind::kNotFound, false},
        Case{EWOULDBLOCK, ErrorKind::kBusy, true}}) {
    SCOPED_TRACE(c.code);
    test::FaultyPlatform os(fs_);
    os.fail_nth(test::Op::kLockFile, 1, c.code, /*persistent=*/true, c.kind);
    Result<InstallLock> lock = lock_installation(os, install_, /*create=*/false);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(
        lock.error(),
        c.busy ? busy() : "lock " + lock_path().text() + ": " + test::injected_error(c.code).text);
    os.fail_nth(test::Op::kProbeLock, 1, c.code, /*persistent=*/true, c.kind);
    Result<LockState> state = probe_installation_lock(os, install_);
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error(),
              "lock " + lock_path().text() + ": " + test::injected_error(c.code).text);
  }
}

// Something that is not a plain file at the lock's name is neither locked,
// written nor deleted through: the run fails and it stays as it was.
TEST_P(InstallLockTest, ALinkOrFolderAtTheNameIsRefusedAndKept) {
  const Path outside = volume_ / "outside.txt";
  test::write_file(fs_, outside, "keep");
  ASSERT_TRUE(fs_.create_directories(volume_ / "folder").ok());
  const bool links = std::find(std::begin(test::kLinkVolumes), std::end(test::kLinkVolumes),
                               GetParam()) != std::end(test::kLinkVolumes);
  struct Case {
    const char* what;
    std::string target;
    bool link;
  };
  for (const Case& c : {Case{"a link to a file outside", outside.text(), true},
                        Case{"a link to nothing", (volume_ / "nothing").text(), true},
                        Case{"a link to a folder", (volume_ / "folder").text(), true},
                        Case{"a folder", "", false}}) {
    SCOPED_TRACE(c.what);
    if (c.link && !links) continue;
    if (c.link) {
      ASSERT_TRUE(volume_.create_link(lock_path(), c.target).ok());
    } else {
      ASSERT_TRUE(fs_.create_directories(lock_path()).ok());
    }
    {
      Result<InstallLock> lock = lock_installation(fs_, install_, /*create=*/false);
      ASSERT_FALSE(lock.ok());
      EXPECT_EQ(lock.error().rfind("lock " + lock_path().text() + ": ", 0), 0u) << lock.error();
      EXPECT_FALSE(probe_installation_lock(fs_, install_).ok());
    }
    EXPECT_EQ(test::read_file(fs_, outside), "keep");
    EXPECT_FALSE(test::file_exists(fs_, volume_ / "nothing"));
    EXPECT_EQ(fs_.entry_kind(lock_path()), c.link ? EntryKind::kLink : EntryKind::kDirectory);
    if (c.link) {
      ASSERT_TRUE(fs_.delete_file(lock_path()).ok());
    } else {
      ASSERT_TRUE(fs_.remove_tree(lock_path()).ok());
    }
  }
  Result<InstallLock> lock = lock_installation(fs_, install_, /*create=*/false);
  ASSERT_TRUE(lock.ok()) << lock.error();
}

}  // namespace
}  // namespace bm
