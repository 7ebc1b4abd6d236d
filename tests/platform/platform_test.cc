// The real platform layer on the system the tests run on.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_util.h"

namespace bm {
namespace {

using test::read_file;
using test::write_file;

// The OS codes these tests expect, where the two systems differ.
#ifdef _WIN32
constexpr int kCodeExists = 183;     // ERROR_ALREADY_EXISTS
// Windows answers a path that runs through a regular file as it answers one with a missing parent
// directory.
constexpr int kCodeFileAbove = 3;    // ERROR_PATH_NOT_FOUND
constexpr int kCodeRunningExe = 32;  // ERROR_SHARING_VIOLATION
#else
constexpr int kCodeExists = EEXIST;
constexpr int kCodeFileAbove = ENOTDIR;
// Linux refuses to open a file for writing while a process executes it, and reports this code;
// Windows reports the same case as a sharing conflict.
constexpr int kCodeRunningExe = ETXTBSY;
#endif

// GoogleTest builds a new fixture object for each test, so each gets a new directory too: names
// such as "missing" are free at the start, whatever an earlier test wrote.
class PlatformTest : public ::testing::Test {
 protected:
  Platform& os_ = test::real_os();
  test::TempDir dir_;

  // Gives (name, kind) pairs in name order, to compare with one literal vector. A failed listing
  // is recorded as a test failure and comes back empty; the ASSERT macros cannot be used here,
  // since they return void from the enclosing function.
  std::vector<std::pair<std::string, EntryKind>> listing(const Path& p) {
    Result<std::vector<DirEntry>> entries = os_.list_directory(p);
    EXPECT_TRUE(entries.ok()) << p.text() << ": " << (entries.ok() ? "" : entries.error());
    std::vector<std::pair<std::string, EntryKind>> out;
    if (!entries.ok()) return out;
    for (const DirEntry& e : entries.value()) out.emplace_back(e.name, e.kind);
    // The system promises no order for directory entries. Pairs compare by name first, so expected
    // lists must be written in byte order of their names.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(PlatformTest, CreateTruncatesAndReadSeeksAndSizes) {
  const Path p = dir_ / "a.bin";
  // The first content has 27 bytes and the second 5. If the second write kept the old length, 22
  // stale bytes would follow "short" and fail both the read and the size check below.
  write_file(p, "a much longer first content");
  write_file(p, "short");
  EXPECT_EQ(read_file(p), "short");

  Result<std::unique_ptr<File>> f = os_.open_read(p);
  ASSERT_TRUE(f.ok()) << f.error();
  Result<std::uint64_t> size = f.value()->size();
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size.value(), 5u);
  // Position 2 skips "sh". The read asks for 8 bytes with 3 left and must succeed with a count of
  // 3, which bounds the string built from buf.
  ASSERT_TRUE(f.value()->seek(2).ok());
  char buf[8] = {};
  Result<std::size_t> n = f.value()->read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, n.value()), "ort");
  // At an offset, wherever the position is; nothing at or past the end.
  for (const auto& [offset, expected] : {std::pair<std::uint64_t, std::string>{1, "hort"},
                                         {0, "short"},
                                         {4, "t"},
                                         {5, ""},
                                         {9, ""}}) {
    // The read above left the position at 5, the end, yet offset 1 must give "hort". At 5 and 9
    // the call succeeds with a count of 0: the end of the file is not an error.
    n = f.value()->read_at(offset, buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << offset << ": " << n.error();
    EXPECT_EQ(std::string(buf, n.value()), expected) << offset;
  }

  Result<std::unique_ptr<File>> missing = os_.open_read(dir_ / "missing.bin");
  ASSERT_FALSE(missing.ok());
  // Code 2 means a missing file on both systems, ENOENT and ERROR_FILE_NOT_FOUND, so it needs no
  // constant at the top.
  EXPECT_EQ(missing.error(), os_error_text(2));
  EXPECT_EQ(missing.error_kind(), ErrorKind::kNotFound);
}

// The log is emptied in place (same file), opened write-only, and created
// when missing.
TEST_F(PlatformTest, OpenLogTruncatesInPlaceForWritingOnly) {
  const Path p = dir_ / "run.log";
  write_file(p, "an older and longer log\n");
  // Taken before the log is opened: an open_log that deleted the file and made a new one could
  // pass the content check, but not this comparison.
  Result<FileId> before = os_.file_id(p);
  ASSERT_TRUE(before.ok()) << before.error();
  {
    Result<std::unique_ptr<File>> log = os_.open_log(p);
    ASSERT_TRUE(log.ok()) << log.error();
    char c = 0;
    EXPECT_FALSE(log.value()->read(&c, 1).ok());
    ASSERT_TRUE(write_all(*log.value(), "new\n", 4).ok());
  }
  EXPECT_EQ(read_file(p), "new\n");
  Result<FileId> after = os_.file_id(p);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(before.value() == after.value());

  const Path fresh = dir_ / "fresh.log";
  ASSERT_TRUE(os_.open_log(fresh).ok());
  EXPECT_EQ(read_file(fresh), "");
}

TEST_F(PlatformTest, QueryKinds) {
  write_file(dir_ / "f.txt", "x");
  ASSERT_TRUE(os_.create_directories(dir_ / "d").ok());
  // query returns no error, so a path that leads through a regular file counts as kNone, just like
  // a missing name. A trailing slash still finds the directory.
  const struct {
    std::string path;
    FileKind kind;
  } kCases[] = {
      {"f.txt", FileKind::kFile},       {"d", FileKind::kDirectory},
      {"d/", FileKind::kDirectory},     {"missing", FileKind::kNone},
      {"f.txt/below", FileKind::kNone}, {"d/../f.txt", FileKind::kFile},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(os_.query(dir_ / c.path), c.kind);
  }
}

// Each failure reports the error of the system call that failed, as text.
TEST_F(PlatformTest, CreateDirectoriesReportsWhatStandsInTheWay) {
  write_file(dir_ / "file", "x");
  // Both separators must split the path on either system: were the backslash part of a name, the
  // query for a/b/c below would find nothing.
  ASSERT_TRUE(os_.create_directories(dir_ / "a/b\\c").ok());
  EXPECT_EQ(os_.query(dir_ / "a/b/c"), FileKind::kDirectory);
  EXPECT_TRUE(os_.create_directories(dir_ / "a/b").ok()) << "an existing directory is success";

  // The code depends on where the file stands: at the last component the name is taken, above it
  // the path cannot go on. "file/sub/x/y" still gives the code of "file/sub", although x and y are
  // missing as well.
  const struct {
    const char* path;
    int code;
  } kCases[] = {
      {"file", kCodeExists}, {"file/sub", kCodeFileAbove}, {"file/sub/x/y", kCodeFileAbove}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    Status made = os_.create_directories(dir_ / c.path);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), os_error_text(c.code));
  }
}

TEST_F(PlatformTest, ExclusiveCreateRefusesAnythingThere) {
  ASSERT_TRUE(os_.create_directory_exclusive(dir_ / "s").ok());
  EXPECT_EQ(os_.query(dir_ / "s"), FileKind::kDirectory);
  write_file(dir_ / "f", "x");
  // Unlike create_directories, which accepts a directory that is already there, this call must
  // refuse one. A caller can then take success as proof that it made the directory itself.
  for (const char* taken : {"s", "f"}) {
    SCOPED_TRACE(taken);
    Status again = os_.create_directory_exclusive(dir_ / taken);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error_kind(), ErrorKind::kAlreadyExists);
    EXPECT_EQ(again.error(), os_error_text(kCodeExists));
  }
  Status orphan = os_.create_directory_exclusive(dir_ / "missing/s");
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error_kind(), ErrorKind::kNotFound);
}

TEST_F(PlatformTest, ListsNamesAndTypes) {
  write_file(dir_ / "b.txt", "1");
  write_file(dir_ / "sub/inner.txt", "2");
  ASSERT_TRUE(os_.create_directories(dir_ / "empty").ok());
  using P = std::pair<std::string, EntryKind>;
  // One level deep: sub is listed but inner.txt is not, and the entries "." and ".." must not show
  // up either.
  EXPECT_EQ(listing(dir_.path()), (std::vector<P>{{"b.txt", EntryKind::kFile},
                                                  {"empty", EntryKind::kDirectory},
                                                  {"sub", EntryKind::kDirectory}}));
  EXPECT_EQ(listing(dir_ / "empty"), std::vector<P>{});
  Result<std::vector<DirEntry>> missing = os_.list_directory(dir_ / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error_kind(), ErrorKind::kNotFound);
}

// A rename replaces what is at its target; a copy only ever creates a new
// file, so that nothing at the target, a link above all, is written through.
TEST_F(PlatformTest, RenameReplacesAndCopyCreatesOnlyANewFile) {
  write_file(dir_ / "old", "old content, longer");
  write_file(dir_ / "new", "new");
  ASSERT_TRUE(os_.rename_replace(dir_ / "new", dir_ / "old").ok());
  EXPECT_EQ(read_file(dir_ / "old"), "new");
  EXPECT_EQ(os_.query(dir_ / "new"), FileKind::kNone);

  ASSERT_TRUE(os_.copy_file(dir_ / "old", dir_ / "target").ok());
  EXPECT_EQ(read_file(dir_ / "target"), "new");
  EXPECT_EQ(read_file(dir_ / "old"), "new");

  write_file(dir_ / "taken", "someone else's, longer");
  // The content check that follows shows that the target was not emptied before the call failed.
  Status taken = os_.copy_file(dir_ / "old", dir_ / "taken");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error_kind(), ErrorKind::kAlreadyExists) << taken.error();
  EXPECT_EQ(read_file(dir_ / "taken"), "someone else's, longer");

  Status missing = os_.rename_replace(dir_ / "missing", dir_ / "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), os_error_text(2));
  Status missing_copy = os_.copy_file(dir_ / "missing", dir_ / "x");
  ASSERT_FALSE(missing_copy.ok());
  EXPECT_EQ(missing_copy.error(), os_error_text(2));
}

// The flushes give no visible result beyond their contents and errors; what
// they promise (stable storage) only a power cut could show.
TEST_F(PlatformTest, EntryKindIsWhatStandsAtThePath) {
  write_file(dir_ / "sub/f.txt", "x");
  EXPECT_EQ(os_.entry_kind(dir_ / "sub/f.txt"), EntryKind::kFile);
  EXPECT_EQ(os_.entry_kind(dir_ / "sub"), EntryKind::kDirectory);
  EXPECT_EQ(os_.entry_kind(dir_ / "missing"), std::nullopt);
  EXPECT_EQ(os_.entry_kind(dir_ / "missing/f.txt"), std::nullopt);
}

// The system's random source fills every byte asked for, and two draws of
// 64 bytes differ (a source stuck on one value, or one that fills a part
// only, would not).
TEST_F(PlatformTest, RandomBytesFillTheWholeBufferAndDiffer) {
  std::vector<std::uint8_t> first(1 << 16, 0);
  std::vector<std::uint8_t> second(first.size(), 0);
  ASSERT_TRUE(os_.random_bytes(first.data(), first.size()).ok());
  ASSERT_TRUE(os_.random_bytes(second.data(), second.size()).ok());
  EXPECT_NE(first, second);
  // Every 64-byte stretch holds a byte that is not 0: a partial fill would
  // leave the end as it was.
  for (std::size_t at = 0; at < first.size(); at += 64) {
    SCOPED_TRACE(at);
    EXPECT_TRUE(std::any_of(first.begin() + static_cast<std::ptrdiff_t>(at),
                            first.begin() + static_cast<std::ptrdiff_t>(at + 64),
                            [](std::uint8_t b) { return b != 0; }));
  }
}

TEST_F(PlatformTest, DurableWritesAndFlushes) {
  write_file(dir_ / "record", "a longer earlier content");
  ASSERT_TRUE(os_.write_durably(dir_ / "record", "whole").ok());
  EXPECT_EQ(read_file(dir_ / "record"), "whole");
  ASSERT_TRUE(os_.flush_directory(dir_.path()).ok());

  write_file(dir_ / "a/x.bin", "x");
  write_file(dir_ / "b/y.bin", "y");
  ASSERT_TRUE(
      os_.flush_files(PathList(std::vector<Path>{dir_ / "a/x.bin", dir_ / "b/y.bin"})).ok());
  EXPECT_EQ(read_file(dir_ / "a/x.bin"), "x");

  // The first path is good and the second is not: one missing file is enough to fail the whole
  // call, and the error is that file's.
  Status missing =
      os_.flush_files(PathList(std::vector<Path>{dir_ / "a/x.bin", dir_ / "missing.bin"}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), os_error_text(2));
  Status below_file = os_.write_durably(dir_ / "record/inner", "x");
  ASSERT_FALSE(below_file.ok());
  EXPECT_EQ(below_file.error(), os_error_text(kCodeFileAbove));
}

// One holder at a time (a second open of the file, even in one process, is
// another holder); the file goes with the lock, and a link at its name is
// never followed to create or lock another file.
TEST_F(PlatformTest, LockFileHasOneHolderAndGoesWithIt) {
  const Path lock = dir_ / "lock";
  {
    Result<std::unique_ptr<File>> first = os_.lock_file(lock);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(os_.query(lock), FileKind::kFile);
    // first is still alive here and holds the lock. The refusal has its own kind, kBusy, so a
    // caller can tell a held lock from other failures.
    Result<std::unique_ptr<File>> second = os_.lock_file(lock);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error_kind(), ErrorKind::kBusy);
  }
  EXPECT_EQ(os_.query(lock), FileKind::kNone);
  Result<std::unique_ptr<File>> again = os_.lock_file(lock);
  ASSERT_TRUE(again.ok()) << again.error();
}

TEST_F(PlatformTest, DeleteFile) {
  write_file(dir_ / "f", "x");
  ASSERT_TRUE(os_.delete_file(dir_ / "f").ok());
  EXPECT_EQ(os_.query(dir_ / "f"), FileKind::kNone);
  // A second delete is an error, not a quiet success; a caller that does not mind a missing file
  // must check for kNotFound.
  Status again = os_.delete_file(dir_ / "f");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), os_error_text(2));
  EXPECT_EQ(again.error_kind(), ErrorKind::kNotFound);
}

TEST_F(PlatformTest, RemoveTreeRemovesDirectoriesOnly) {
  write_file(dir_ / "t/a/b/deep.txt", "1");
  write_file(dir_ / "t/top.txt", "2");
  write_file(dir_ / "plain.txt", "3");
  ASSERT_TRUE(os_.remove_tree(dir_ / "t").ok());
  EXPECT_EQ(os_.query(dir_ / "t"), FileKind::kNone);
  // For a regular file the call reports success and leaves it alone, so ok() does not prove that
  // the path is gone.
  ASSERT_TRUE(os_.remove_tree(dir_ / "plain.txt").ok());
  EXPECT_EQ(read_file(dir_ / "plain.txt"), "3");
}

// The running test exists; an id no system hands out does not.
TEST_F(PlatformTest, ProcessExists) {
  EXPECT_TRUE(os_.process_exists(os_.process_id()));
  EXPECT_FALSE(os_.process_exists(0x7ffffff0u));
}

TEST_F(PlatformTest, ProbeWriteOnMissingFileIsNotFound) {
  write_file(dir_ / "idle.exe", "MZ");
  EXPECT_TRUE(os_.probe_write(dir_ / "idle.exe").ok());
  EXPECT_EQ(read_file(dir_ / "idle.exe"), "MZ") << "the probe must not truncate";
  for (const char* missing : {"missing.exe", "missing/game.exe"}) {
    SCOPED_TRACE(missing);
    Status probe = os_.probe_write(dir_ / missing);
    ASSERT_FALSE(probe.ok());
    EXPECT_EQ(probe.error_kind(), ErrorKind::kNotFound);
  }
}

// The probe's whole point: refused while a process runs from the file, and
// allowed again once it has exited. Also starts the process through the layer.
TEST_F(PlatformTest, ProbeWriteRefusesARunningExecutable) {
  const Path exe = dir_ / "game.exe";
  ASSERT_TRUE(os_.copy_file(test::sleeper_exe(), exe).ok());
  ASSERT_TRUE(os_.start_process(exe).ok());
  // Starts as success so that the loop runs. The program may need a moment before it holds its
  // file, so the probe repeats every 50 ms until the first refusal, for about 10 seconds at most.
  Status probe = success();
  for (int i = 0; i < 200 && probe.ok(); ++i) {
    probe = os_.probe_write(exe);
    if (probe.ok()) os_.sleep_ms(50);
  }
  // Asks the program to exit, and has to come before the ASSERT: that returns from the test on
  // failure and would leave the program running.
  write_file(Path(exe.text() + ".stop"), "");
  ASSERT_FALSE(probe.ok()) << "the started program never held its executable";
  EXPECT_EQ(probe.error(), os_error_text(kCodeRunningExe));
  EXPECT_EQ(probe.error_kind(), ErrorKind::kOther);

  Status released = probe;
  for (int i = 0; i < 200 && !released.ok(); ++i) {
    os_.sleep_ms(50);
    released = os_.probe_write(exe);
  }
  EXPECT_TRUE(released.ok()) << "still refused after the program exited";
}

// Deep paths well past the legacy 260-character limit, written with both
// separators and a ".." on the way, work with every operation.
TEST_F(PlatformTest, LongPathsRoundTrip) {
  std::string rel;
  // Six names of 50 letters with a separator each make 306 characters, before the temporary
  // directory is counted. Even rounds end in a backslash, odd ones in a slash.
  for (int i = 0; i < 6; ++i)
    rel += std::string(50, static_cast<char>('a' + i)) + (i % 2 ? "/" : "\\");
  const Path deep = dir_ / rel;
  ASSERT_GT(deep.text().size(), 300u);
  ASSERT_TRUE(os_.create_directories(deep).ok());
  // No directory x exists, so the ".." has to be resolved in the path text: a POSIX system asked
  // to walk through x would fail. The listing below also shows that x was not created on the way.
  const Path file = deep.join("x/../file.txt");
  write_file(file, "deep");
  EXPECT_EQ(read_file(deep.join("file.txt")), "deep");
  EXPECT_EQ(os_.query(file), FileKind::kFile);
  ASSERT_TRUE(os_.copy_file(file, deep.join("copy.txt")).ok());
  ASSERT_TRUE(os_.rename_replace(deep.join("copy.txt"), deep.join("moved.txt")).ok());
  EXPECT_EQ(listing(deep), (std::vector<std::pair<std::string, EntryKind>>{
                               {"file.txt", EntryKind::kFile}, {"moved.txt", EntryKind::kFile}}));
  EXPECT_TRUE(os_.probe_write(file).ok());
  ASSERT_TRUE(os_.delete_file(deep.join("moved.txt")).ok());
  ASSERT_TRUE(os_.remove_tree(dir_ / std::string(50, 'a')).ok());
  EXPECT_EQ(os_.query(dir_ / std::string(50, 'a')), FileKind::kNone);
}

// A folder and a file in it lie on one volume, named by the folder where it
// is mounted, whose device or serial file_id reports too; a path that is not
// there has no volume.
TEST_F(PlatformTest, VolumeSpaceNamesTheVolumeThatHoldsAPath) {
  write_file(dir_ / "f.bin", "x");
  Result<VolumeSpace> folder = os_.volume_space(dir_.path());
  Result<VolumeSpace> file = os_.volume_space(dir_ / "f.bin");
  ASSERT_TRUE(folder.ok()) << folder.error();
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file.value().id, folder.value().id);
  EXPECT_EQ(file.value().name, folder.value().name);
  const Path mount(folder.value().name);
  EXPECT_EQ(os_.query(mount), FileKind::kDirectory) << folder.value().name;
  Result<FileId> there = os_.file_id(mount);
  Result<FileId> here = os_.file_id(dir_.path());
  ASSERT_TRUE(there.ok()) << there.error();
  ASSERT_TRUE(here.ok()) << here.error();
  EXPECT_EQ(there.value().volume, here.value().volume);
  EXPECT_EQ(folder.value().id, here.value().volume);

  Result<VolumeSpace> missing = os_.volume_space(dir_ / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error_kind(), ErrorKind::kNotFound) << missing.error();
}

// Only what a busy host can promise: a sleep never ends early by more than a
// timer tick (Windows may wake one tick before), and the clock never goes
// back, nor ahead of real time, and counts milliseconds. How far it has moved
// at a given moment is not promised: under Wine the tick count is a copy that
// another process refreshes, and it lagged a sleep of 100 ms by 39 ms on a
// loaded machine. Real time here is the C++ steady clock, which reads the
// system's own counter.
TEST_F(PlatformTest, ClockIsMonotonicAndSleepWaits) {
  using Steady = std::chrono::steady_clock;
  constexpr std::uint32_t kSleep = 100;
  constexpr std::int64_t kTick = 20;  // ms; more than a Windows timer tick
  const auto elapsed_ms = [](Steady::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - since).count();
  };

  // A read may be late by any time, so the clock starts at the first new
  // value read after real_start: written after it, that value is not behind
  // real time, and a late first read cannot make the clock look ahead.
  const Steady::time_point real_start = Steady::now();
  const std::uint64_t first = os_.now_ms();
  std::uint64_t start = first;
  for (int i = 0; i < 3000 && start == first; ++i) {
    os_.sleep_ms(1);
    start = os_.now_ms();
  }
  ASSERT_GT(start, first) << "the clock does not move";
  const Steady::time_point slept_from = Steady::now();
  os_.sleep_ms(kSleep);
  EXPECT_GE(elapsed_ms(slept_from), std::int64_t{kSleep} - kTick) << "the sleep ended early";

  // Moves on to at least the time slept, however late; bounded so that a
  // clock that stands still (or counts seconds) fails instead of hanging.
  std::uint64_t last = start;
  for (int i = 0; i < 3000 && last - start < kSleep; ++i) {
    const std::uint64_t now = os_.now_ms();
    ASSERT_GE(now, last) << "the clock went back";
    last = now;
    if (last - start < kSleep) os_.sleep_ms(10);
  }
  EXPECT_GE(last - start, std::uint64_t{kSleep}) << "the clock does not move";
  // Never ahead of real time, so it counts milliseconds, not anything finer.
  const auto moved = static_cast<std::int64_t>(os_.now_ms() - start);
  EXPECT_LE(moved, elapsed_ms(real_start) + kTick);
}

}  // namespace
}  // namespace bm
