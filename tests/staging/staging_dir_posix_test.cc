#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "staging/staging_dir.h"
#include "support/faulty_platform.h"
#include "support/test_util.h"
#include "support/unprivileged_posix.h"

namespace bm::test {
namespace {

// A dangling link is nothing the presence test can see; creating the
// directory over it must still fail, and the link must stay untouched.
TEST(StagingDirPosix, DanglingLinkFailsCreation) {
  TempDir tmp;
  FaultyPlatform os(real_os());
  os.set_temp_dir(tmp.path());
  os.set_process_id(99);
  const Path staging = tmp.path().join("brackmoss-update-99");
  ASSERT_EQ(::symlink((tmp.path().text() + "/nowhere").c_str(), staging.text().c_str()), 0);
  MemoryLog log;
  Result<Path> made = create_staging_dir(os, log.get());
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "create staging " + staging.text() + ": " + os_error_text(EEXIST));
  struct stat st {};
  EXPECT_EQ(::lstat(staging.text().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(StagingDirPosix, DirectoryIsPrivate) {
  TempDir tmp;
  FaultyPlatform os(real_os());
  os.set_temp_dir(tmp.path());
  os.set_process_id(98);
  Result<Path> made = create_staging_dir(os, nullptr);
  ASSERT_TRUE(made.ok()) << made.error();
  struct stat st {};
  ASSERT_EQ(::stat(made.value().text().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A live run of another user's keeps its staging folder: to an unprivileged
// updater, kill(pid, 0) on that run fails with EPERM, which is not "gone".
// Root may signal every process and never meets EPERM, so the clean-up runs
// as nobody against a process of root's.
TEST(StagingDirPosix, AnotherUsersLiveRunKeepsItsFolder) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the test runs the clean-up as nobody against a process of "
                    "root's, which an unprivileged test cannot start";
  }
  TempDir tmp;
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const pid_t running = ::fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    ::pause();
    ::_exit(0);
  }
  const Path theirs = tmp.path().join("brackmoss-update-" + std::to_string(running));
  const Path leftover = tmp.path().join("brackmoss-update-" + std::to_string(ended));
  write_file(theirs.join("build.pak"), "in use");
  write_file(leftover.join("build.pak"), "left behind");
  // Everything nobody's, so that only the process check can keep a folder.
  for (const Path& p :
       {tmp.path(), theirs, theirs.join("build.pak"), leftover, leftover.join("build.pak")}) {
    ASSERT_TRUE(give_to_nobody(p)) << p.text();
  }
  const int status = run_unprivileged([&] {
    MemoryLog log;
    remove_leftover_staging_dirs(real_os(), log.get(), tmp.path());
    return log.lines().empty() ? 0 : 1;
  });
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(theirs.join("build.pak")), "in use");
  EXPECT_FALSE(file_exists(leftover.join("build.pak")));
}

}  // namespace
}  // namespace bm::test
