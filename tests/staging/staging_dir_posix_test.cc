#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "staging/staging_dir.h"
#include "support/faulty_platform.h"
#include "support/test_util.h"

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

}  // namespace
}  // namespace bm::test
