// The in-memory file system against the real one: the sweeps that run on it
// prove something only where it behaves as the host's layer does, so each
// rule here runs on the disk and in memory with the host's rules alike.
// The other target's rules, which the disk cannot show, follow after.
#include "support/memory_platform.h"

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace bm {
namespace {

using test::MemoryPlatform;
using test::TestVolume;
using test::Volume;

#ifdef _WIN32
constexpr Volume kHostMemory = Volume::kMemoryWindows;
#else
constexpr Volume kHostMemory = Volume::kMemoryPosix;
#endif

class SameRulesTest : public ::testing::TestWithParam<Volume> {
 protected:
  TestVolume volume_{GetParam()};
  Platform& os_ = volume_.os();
  std::string text(const Path& p) { return test::read_file(os_, p); }
};

INSTANTIATE_TEST_SUITE_P(Volumes, SameRulesTest, ::testing::Values(Volume::kDisk, kHostMemory),
                         test::VolumeName());

TEST_P(SameRulesTest, FilesFoldersAndTheirErrorKinds) {
  const Path dir = volume_ / "a";
  ASSERT_TRUE(os_.create_directories(dir.join("b").join("c")).ok());
  EXPECT_EQ(os_.query(dir.join("b")), FileKind::kDirectory);
  EXPECT_EQ(os_.create_directory_exclusive(dir.join("b")).error_kind(), ErrorKind::kAlreadyExists);
  test::write_file(os_, dir.join("f.txt"), "one");
  EXPECT_EQ(os_.query(dir.join("f.txt")), FileKind::kFile);
  EXPECT_EQ(os_.query(dir.join("missing")), FileKind::kNone);
  EXPECT_EQ(os_.open_read(dir.join("missing")).error_kind(), ErrorKind::kNotFound);
  EXPECT_EQ(os_.open_read(dir.join("no").join("x")).error_kind(), ErrorKind::kNotFound);
  EXPECT_FALSE(os_.create_directories(dir.join("f.txt").join("x")).ok());
  EXPECT_FALSE(os_.create_directories(dir.join("f.txt")).ok());
  EXPECT_FALSE(os_.delete_file(dir.join("b")).ok());
  EXPECT_EQ(os_.delete_file(dir.join("missing")).error_kind(), ErrorKind::kNotFound);

  Result<std::vector<DirEntry>> listed = os_.list_directory(dir);
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::vector<std::pair<std::string, EntryKind>> names;
  for (const DirEntry& e : listed.value()) names.emplace_back(e.name, e.kind);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::pair<std::string, EntryKind>>{{"b", EntryKind::kDirectory},
                                                                   {"f.txt", EntryKind::kFile}}));

  ASSERT_TRUE(os_.remove_tree(dir).ok());
  EXPECT_EQ(os_.query(dir), FileKind::kNone);
}

// Renames keep a file's identity and replace a file; a copy is a new file
// and never lands on an existing name; an open handle outlives its name.
TEST_P(SameRulesTest, RenameCopyDeleteAndIdentity) {
  const Path a = volume_ / "a.txt";
  const Path b = volume_ / "b.txt";
  const Path c = volume_ / "c.txt";
  test::write_file(os_, a, "first");
  test::write_file(os_, b, "second");
  Result<FileId> id = os_.file_id(a);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(os_.rename_replace(a, b).ok());
  EXPECT_EQ(os_.query(a), FileKind::kNone);
  EXPECT_EQ(text(b), "first");
  EXPECT_EQ(os_.file_id(b).value(), id.value());

  ASSERT_TRUE(os_.copy_file(b, c).ok());
  EXPECT_EQ(text(c), "first");
  EXPECT_FALSE(os_.file_id(c).value() == id.value());
  EXPECT_EQ(os_.copy_file(b, c).error_kind(), ErrorKind::kAlreadyExists);

  Result<std::unique_ptr<File>> open = os_.open_read(c);
  ASSERT_TRUE(open.ok());
  ASSERT_TRUE(os_.delete_file(c).ok());
  char buffer[8] = {};
  Result<std::size_t> n = open.value()->read(buffer, sizeof buffer);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buffer, n.value()), "first");
  open.value().reset();  // older Windows keeps a deleted name while it is open
  EXPECT_EQ(os_.query(c), FileKind::kNone);
}

// Writing in place, truncating, and the stamp that tells versions apart.
TEST_P(SameRulesTest, WritesAndStamps) {
  const Path f = volume_ / "f.bin";
  ASSERT_TRUE(os_.write_durably(f, "0123456789").ok());
  Result<std::unique_ptr<File>> before = os_.open_read(f);
  ASSERT_TRUE(before.ok());
  const FileStamp first = before.value()->stamp().value();
  {
    Result<std::unique_ptr<File>> w = os_.open_write(f);
    ASSERT_TRUE(w.ok()) << w.error();
    ASSERT_TRUE(w.value()->seek(8).ok());
    ASSERT_TRUE(write_all(*w.value(), "ab", 2).ok());
  }
  EXPECT_EQ(text(f), "01234567ab");
  EXPECT_EQ(before.value()->size().value(), 10u);
  ASSERT_TRUE(os_.create_file(f, 0666).ok());
  EXPECT_EQ(text(f), "");
  EXPECT_FALSE(before.value()->stamp().value() == first);
}

// The lock: one holder at a time, the file gone with the handle.
TEST_P(SameRulesTest, LockFileIsExclusiveAndGoesWithItsHandle) {
  const Path lock = volume_ / ".lock";
  {
    Result<std::unique_ptr<File>> held = os_.lock_file(lock);
    ASSERT_TRUE(held.ok()) << held.error();
    // A second open is another holder, also in this process (flock is per
    // open file, not per process).
    EXPECT_EQ(os_.lock_file(lock).error_kind(), ErrorKind::kBusy);
  }
  EXPECT_EQ(os_.entry_kind(lock), std::nullopt);
  EXPECT_TRUE(os_.lock_file(lock).ok());
}

// --- the other target's rules, in memory only ------------------------------

TEST(MemoryPlatformWindowsTest, NamesMatchRegardlessOfCaseAndKeepTheirSpelling) {
  MemoryPlatform os(MemoryPlatform::Rules::kWindows);
  test::write_file(os, Path("/v/Data/Config.TXT"), "one");
  EXPECT_EQ(test::read_file(os, Path("/v/data/config.txt")), "one");
  test::write_file(os, Path("/v/DATA/CONFIG.txt"), "two");
  EXPECT_EQ(test::tree_contents(os, Path("/v")),
            (std::vector<std::pair<std::string, std::string>>{{"Data/Config.TXT", "two"}}));
  EXPECT_EQ(os.copy_file(Path("/v/data/config.txt"), Path("/v/DATA/config.TXT")).error_kind(),
            ErrorKind::kAlreadyExists);
  // A rename to another spelling of the same name changes the spelling.
  ASSERT_TRUE(os.rename_replace(Path("/v/data/config.txt"), Path("/v/data/CONFIG.txt")).ok());
  EXPECT_EQ(test::tree_contents(os, Path("/v")),
            (std::vector<std::pair<std::string, std::string>>{{"Data/CONFIG.txt", "two"}}));

  MemoryPlatform posix(MemoryPlatform::Rules::kPosix);
  test::write_file(posix, Path("/v/a.txt"), "a");
  test::write_file(posix, Path("/v/A.txt"), "A");
  EXPECT_EQ(test::tree_contents(posix, Path("/v")).size(), 2u);
}

// A running executable: Windows refuses every write, deletion and
// replacement but lets it be renamed away; POSIX refuses only writes.
TEST(MemoryPlatformWindowsTest, RunningExecutableIsLockedAsEachTargetLocksIt) {
  for (auto rules : {MemoryPlatform::Rules::kWindows, MemoryPlatform::Rules::kPosix}) {
    const bool windows = rules == MemoryPlatform::Rules::kWindows;
    SCOPED_TRACE(windows ? "windows" : "posix");
    MemoryPlatform os(rules);
    const Path exe("/v/game.exe");
    test::write_file(os, exe, "v1");
    test::write_file(os, Path("/v/new.exe"), "v2");
    ASSERT_TRUE(os.set_running(exe, true).ok());
    EXPECT_FALSE(os.probe_write(exe).ok());
    EXPECT_FALSE(os.create_file(exe, 0666).ok());
    EXPECT_FALSE(os.open_write(exe).ok());
    EXPECT_EQ(test::read_file(os, exe), "v1");
    EXPECT_EQ(os.rename_replace(Path("/v/new.exe"), exe).ok(), !windows);
    if (windows) {
      EXPECT_FALSE(os.delete_file(exe).ok());
      EXPECT_FALSE(os.remove_tree(Path("/v")).ok());
      EXPECT_EQ(os.query(exe), FileKind::kFile);  // everything else went
      EXPECT_EQ(os.query(Path("/v/new.exe")), FileKind::kNone);
      ASSERT_TRUE(os.rename_replace(exe, Path("/v/old.exe")).ok());
      EXPECT_TRUE(os.probe_write(Path("/v/old.exe")).ok() == false);
      ASSERT_TRUE(os.set_running(Path("/v/old.exe"), false).ok());
      EXPECT_TRUE(os.delete_file(Path("/v/old.exe")).ok());
    }
  }
}

// Links: followed inside a path and by query, never by entry_kind, rename
// or delete; a copy never writes through one at its target.
TEST(MemoryPlatformWindowsTest, LinksAreFollowedOnlyWhereTheSystemFollowsThem) {
  for (auto rules : {MemoryPlatform::Rules::kWindows, MemoryPlatform::Rules::kPosix}) {
    MemoryPlatform os(rules);
    test::write_file(os, Path("/v/data/x.pak"), "x");
    ASSERT_TRUE(os.create_link(Path("/v/alias"), "data").ok());
    ASSERT_TRUE(os.create_link(Path("/v/dangling"), "/v/nowhere").ok());
    EXPECT_EQ(test::read_file(os, Path("/v/alias/x.pak")), "x");
    EXPECT_EQ(os.file_id(Path("/v/alias/x.pak")).value(),
              os.file_id(Path("/v/data/x.pak")).value());
    EXPECT_EQ(os.query(Path("/v/alias")), FileKind::kDirectory);
    EXPECT_EQ(os.entry_kind(Path("/v/alias")), EntryKind::kLink);
    EXPECT_EQ(os.query(Path("/v/dangling")), FileKind::kNone);
    EXPECT_EQ(os.entry_kind(Path("/v/dangling")), EntryKind::kLink);
    EXPECT_EQ(os.copy_file(Path("/v/data/x.pak"), Path("/v/dangling")).error_kind(),
              ErrorKind::kAlreadyExists);
    EXPECT_EQ(os.query(Path("/v/nowhere")), FileKind::kNone);
    // Deleting through the link deletes the file; deleting the link, the link.
    ASSERT_TRUE(os.delete_file(Path("/v/alias/x.pak")).ok());
    EXPECT_EQ(os.query(Path("/v/data/x.pak")), FileKind::kNone);
    ASSERT_TRUE(os.delete_file(Path("/v/alias")).ok());
    EXPECT_EQ(os.query(Path("/v/data")), FileKind::kDirectory);
  }
}

// Windows keeps writers out of a file read with open_read_locked, and
// refuses it while a writer holds the file; POSIX cannot.
TEST(MemoryPlatformWindowsTest, LockedReadKeepsWritersOutOnWindowsOnly) {
  for (auto rules : {MemoryPlatform::Rules::kWindows, MemoryPlatform::Rules::kPosix}) {
    const bool windows = rules == MemoryPlatform::Rules::kWindows;
    MemoryPlatform os(rules);
    const Path f("/v/f");
    test::write_file(os, f, "x");
    {
      Result<std::unique_ptr<File>> reader = os.open_read_locked(f);
      ASSERT_TRUE(reader.ok());
      EXPECT_EQ(os.open_write(f).ok(), !windows);
    }
    Result<std::unique_ptr<File>> writer = os.open_write(f);
    ASSERT_TRUE(writer.ok());
    EXPECT_EQ(os.open_read_locked(f).ok(), !windows);
  }
}

}  // namespace
}  // namespace bm
