// What only POSIX can show: symbolic links made with symlink(2), permission
// bits, and the mapping of the Windows path rules onto POSIX paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/platform.h"
#include "support/test_util.h"

namespace bm {
namespace {

using test::read_file;
using test::write_file;

class PlatformPosixTest : public ::testing::Test {
 protected:
  void link(const Path& target, const Path& at) {
    ASSERT_EQ(::symlink(target.text().c_str(), at.text().c_str()), 0) << at.text();
  }

  Platform& os_ = test::real_os();
  test::TempDir dir_;
};

// The listing gives a link's own type; a query follows it.
TEST_F(PlatformPosixTest, LinksAreListedAsLinksAndQueriedThrough) {
  ASSERT_TRUE(os_.create_directories(dir_ / "target").ok());
  link(dir_ / "target", dir_ / "to-dir");
  link(dir_ / "gone", dir_ / "dangling");
  Result<std::vector<DirEntry>> entries = os_.list_directory(dir_.path());
  ASSERT_TRUE(entries.ok());
  std::vector<std::pair<std::string, EntryKind>> got;
  for (const DirEntry& e : entries.value()) got.emplace_back(e.name, e.kind);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, EntryKind>>{{"dangling", EntryKind::kLink},
                                                                 {"target", EntryKind::kDirectory},
                                                                 {"to-dir", EntryKind::kLink}}));
  EXPECT_EQ(os_.query(dir_ / "to-dir"), FileKind::kDirectory);
  EXPECT_EQ(os_.query(dir_ / "dangling"), FileKind::kNone);
}

// A link inside the tree to a directory outside it is removed, not followed.
TEST_F(PlatformPosixTest, RemoveTreeNeverFollowsLinks) {
  write_file(dir_ / "outside/keep.txt", "keep");
  write_file(dir_ / "tree/a.txt", "a");
  link(dir_ / "outside", dir_ / "tree/escape");
  link(dir_ / "outside", dir_ / "link-to-outside");
  ASSERT_TRUE(os_.remove_tree(dir_ / "tree").ok());
  EXPECT_EQ(os_.query(dir_ / "tree"), FileKind::kNone);
  ASSERT_TRUE(os_.remove_tree(dir_ / "link-to-outside").ok());
  EXPECT_EQ(read_file(dir_ / "outside/keep.txt"), "keep");
}

// "\" separates and ".." is resolved on the text before the system sees it, so
// "a\..\b" reaches "b" even when "a" does not exist, as on Windows.
TEST_F(PlatformPosixTest, BackslashAndDotDotFollowTheWindowsRules) {
  write_file(dir_.path().join("sub\\f.txt"), "content");
  EXPECT_EQ(read_file(dir_ / "sub/f.txt"), "content");
  EXPECT_EQ(read_file(dir_.path().join("missing\\..\\sub\\.\\f.txt")), "content");
  EXPECT_EQ(os_.query(dir_.path().join("sub\\")), FileKind::kDirectory);
}

TEST_F(PlatformPosixTest, CopyKeepsPermissionBits) {
  write_file(dir_ / "tool", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((dir_ / "tool").text().c_str(), 0750), 0);
  write_file(dir_ / "copy", "older");
  ASSERT_TRUE(os_.copy_file(dir_ / "tool", dir_ / "copy").ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "copy").text().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(read_file(dir_ / "copy"), "#!/bin/sh\n");
}

}  // namespace
}  // namespace bm
