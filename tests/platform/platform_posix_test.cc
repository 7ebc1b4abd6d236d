// What only POSIX can show: symbolic links made with symlink(2), permission
// bits, and the mapping of the Windows path rules onto POSIX paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "platform/platform.h"
#include "support/test_util.h"
#include "support/unprivileged_posix.h"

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

// Only a regular file opens for a reader of files anyone may have put
// there: a FIFO fails at once (it would wait for a writer), as do a device,
// a folder and a link, whatever it leads to.
TEST_F(PlatformPosixTest, OpenReadRegularOpensRegularFilesOnly) {
  write_file(dir_ / "plain", "1\n");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").text().c_str(), 0600), 0);
  ASSERT_TRUE(os_.create_directories(dir_ / "folder").ok());
  link(dir_ / "plain", dir_ / "to-plain");
  link(Path("/dev/zero"), dir_ / "to-zero");
  Result<std::unique_ptr<File>> plain = os_.open_read_regular(dir_ / "plain");
  ASSERT_TRUE(plain.ok()) << plain.error();
  char byte = 0;
  Result<std::size_t> n = plain.value()->read(&byte, 1);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(byte, '1');
  for (const Path& p :
       {dir_ / "fifo", dir_ / "folder", dir_ / "to-plain", dir_ / "to-zero", Path("/dev/null")}) {
    EXPECT_FALSE(os_.open_read_regular(p).ok()) << p.text();
  }
  EXPECT_EQ(os_.open_read_regular(dir_ / "missing").error_kind(), ErrorKind::kNotFound);
}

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
  ASSERT_TRUE(os_.copy_file(dir_ / "tool", dir_ / "copy").ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "copy").text().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(read_file(dir_ / "copy"), "#!/bin/sh\n");
}

// A link is what stands at its own name, whatever it leads to, and the copy
// never writes through one.
TEST_F(PlatformPosixTest, LinksAreEntriesOfTheirOwnAndNeverCopiedThrough) {
  write_file(dir_ / "real/f.txt", "real");
  write_file(dir_ / "src", "new");
  for (const char* to : {"real/f.txt", "real", "missing"}) {
    std::string name = std::string("link to ") + to;
    std::replace(name.begin(), name.end(), '/', ' ');
    const Path link = dir_ / name;
    const std::string target = (dir_ / to).text();
    ASSERT_EQ(::symlink(target.c_str(), link.text().c_str()), 0);
    EXPECT_EQ(os_.entry_kind(link), EntryKind::kLink) << to;
    Status copied = os_.copy_file(dir_ / "src", link);
    ASSERT_FALSE(copied.ok()) << to;
    EXPECT_EQ(copied.error(), os_error_text(EEXIST)) << to;
  }
  EXPECT_EQ(read_file(dir_ / "real/f.txt"), "real");
  EXPECT_EQ(os_.query(dir_ / "missing"), FileKind::kNone);
}

// One entry that cannot go must not keep the rest: everything else is
// removed, and the first failure is what the removal reports.
TEST_F(PlatformPosixTest, RemoveTreeGoesOnPastAFailure) {
  const Path tree = dir_ / "tree";
  for (const char* f : {"a.txt", "b/c.txt", "locked/in.txt", "locked2/in.txt", "z/y/x.txt"})
    write_file(tree.join(f), f);
  // The user cannot delete what lies in a directory of root's; root can.
  std::vector<Path> mine = {dir_.path(), tree};
  for (const char* p : {"a.txt", "b", "b/c.txt", "z", "z/y", "z/y/x.txt", "locked2",
                        "locked2/in.txt", "locked/in.txt"})
    mine.push_back(tree.join(p));
  for (const Path& p : mine) {
    ASSERT_TRUE(test::give_to_nobody(p)) << p.text();
  }
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(tree.join("locked").text().c_str(), 0555), 0);
  }
  const int status = test::run_unprivileged([&] {
    Status removed = test::real_os().remove_tree(tree);
    return !removed.ok() && removed.error() == os_error_text(EACCES) ? 0 : 1;
  });
  ::chmod(tree.join("locked").text().c_str(), 0755);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(test::tree_contents(tree),
            (std::vector<std::pair<std::string, std::string>>{{"locked/in.txt", "locked/in.txt"}}));
}

// A process that has ended and been reaped no longer exists.
TEST_F(PlatformPosixTest, ProcessExistsUntilItEnds) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(os_.process_exists(static_cast<std::uint32_t>(child)));
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(os_.process_exists(static_cast<std::uint32_t>(child)));
}

// The volume's name is its mount point: the highest folder above the path
// on the same device; another file system mounted below is another volume.
TEST_F(PlatformPosixTest, VolumeSpaceFindsTheMountPoint) {
  Result<VolumeSpace> temp = os_.volume_space(dir_.path());
  ASSERT_TRUE(temp.ok()) << temp.error();
  struct stat mount {};
  struct stat here {};
  ASSERT_EQ(::stat(temp.value().name.c_str(), &mount), 0) << temp.value().name;
  ASSERT_EQ(::stat(dir_.path().text().c_str(), &here), 0);
  EXPECT_EQ(mount.st_dev, here.st_dev);
  if (temp.value().name != "/") {
    struct stat above {};
    ASSERT_EQ(::stat((temp.value().name + "/..").c_str(), &above), 0);
    EXPECT_NE(above.st_dev, mount.st_dev) << temp.value().name << " is not where it is mounted";
  }
  char* real = ::realpath(dir_.path().text().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string resolved(real);
  std::free(real);  // NOLINT(cppcoreguidelines-no-malloc)
  EXPECT_TRUE(temp.value().name == "/" || resolved.starts_with(temp.value().name + "/"))
      << resolved;

  Result<VolumeSpace> proc = os_.volume_space(Path("/proc/self"));
  ASSERT_TRUE(proc.ok()) << proc.error();
  EXPECT_EQ(proc.value().name, "/proc");
  EXPECT_NE(proc.value().id, temp.value().id);
}

}  // namespace
}  // namespace bm
