/*
 * Tests archive extraction end to end: a zip is built in memory, written to a temporary directory
 * and extracted into a staging directory, after which the tree, the returned error and the log are
 * compared. Faults come from two places, damaged or unusual zip entries and a platform wrapper
 * that makes chosen system calls fail. That wrapper passes real files through HookFile, so a test
 * can count or fail single reads and writes while the other calls reach the real system.
 */
#include "staging/extract.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/faulty_platform.h"
#include "support/test_util.h"
#include "zip/zip_builder.h"

namespace bm::test {
namespace {

using Tree = std::vector<std::pair<std::string, std::string>>;

// A file whose reads and writes can be made to fail.
class HookFile final : public File {
 public:
  explicit HookFile(std::unique_ptr<File> base) : base_(std::move(base)) {}
  // An empty hook lets the call through. A hook that returns an error replaces the call, and one
  // that returns nullopt only observes it.
  std::function<std::optional<Error>()> on_read;
  std::function<std::optional<Error>()> on_write;

  Result<std::size_t> read(void* buffer, std::size_t size) override {
    if (on_read) {
      // The base file is not touched on a failure, so its position stays put and a repeated read
      // gets the same bytes.
      if (std::optional<Error> e = on_read()) return *e;
    }
    return base_->read(buffer, size);
  }
  Result<std::size_t> write(const void* data, std::size_t size) override {
    if (on_write) {
      if (std::optional<Error> e = on_write()) return *e;
    }
    return base_->write(data, size);
  }
  Status seek(std::uint64_t offset) override { return base_->seek(offset); }
  Result<std::uint64_t> size() override { return base_->size(); }

 private:
  std::unique_ptr<File> base_;
};

// FaultyPlatform whose opened and created files can be wrapped.
class FilePlatform : public FaultyPlatform {
 public:
  using FaultyPlatform::FaultyPlatform;
  // Called once for each file opened successfully, before the caller receives it, so that the hook
  // can install on_read or on_write. Left empty, files are handed out unwrapped.
  std::function<void(HookFile&)> on_open_read;
  std::function<void(HookFile&)> on_create;

  Result<std::unique_ptr<File>> open_read(const Path& p) override {
    // The base class goes first, so a fault set with fail_nth or fail_path still comes back as the
    // failure of the open itself.
    return wrap(FaultyPlatform::open_read(p), on_open_read);
  }
  Result<std::unique_ptr<File>> create_file(const Path& p, std::uint32_t mode) override {
    return wrap(FaultyPlatform::create_file(p, mode), on_create);
  }

 private:
  static Result<std::unique_ptr<File>> wrap(Result<std::unique_ptr<File>> f,
                                            const std::function<void(HookFile&)>& hook) {
    if (!f.ok() || !hook) return f;
    // The wrapper takes ownership of the real file, which is therefore closed when the wrapper is
    // destroyed.
    auto h = std::make_unique<HookFile>(std::move(f.value()));
    hook(*h);
    return std::unique_ptr<File>(std::move(h));
  }
};

class ExtractTest : public ::testing::Test {
 protected:
  Path archive() const { return tmp_ / "update.zip"; }
  Path staging() const { return tmp_ / "stg"; }

  // Writes the archive, creates the staging directory and extracts.
  Status extract(const std::vector<ZipEntrySpec>& entries, Platform& os) {
    return extract_bytes(make_zip(entries).bytes, os);
  }
  Status extract(const std::vector<ZipEntrySpec>& entries) { return extract(entries, real_os()); }
  Status extract_bytes(const std::string& bytes, Platform& os) {
    write_file(archive(), bytes);
    // The directory is made through real_os and not through os, so a fault set on os cannot spoil
    // the setup. EXPECT is used because an ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(real_os().create_directories(staging()).ok());
    return extract_archive(os, log_.get(), archive(), staging());
  }
  // The placeholder makes an unexpected success show up as a readable mismatch, with no need to
  // ask a good status for its error.
  std::string error_of(const Status& s) { return s.ok() ? "(succeeded)" : s.error(); }

  TempDir tmp_;
  // Not cleared between extractions, so a test that extracts more than once sees the lines of all
  // its runs together.
  MemoryLog log_;
};

TEST_F(ExtractTest, ExtractsFilesAndDirectories) {
  const std::string text(100000, 'q');
  // Entry names are normalised before use: j/k/../l.txt becomes j/l.txt, and m\n.txt becomes
  // m/n.txt. The second d/ shows that a directory which already exists and holds a file is
  // accepted.
  Status s = extract({{"a.txt", "alpha", 0},
                      {"d/", "", 0},
                      {"d/e/f.txt", text},
                      {"d/", "", 0},
                      {"./g.txt", "gee"},
                      {"h/./i.txt", "eye"},
                      {"j/k/../l.txt", "ell"},
                      {"m\\n.txt", "en"},
                      {"empty/", "", 0},
                      {"also empty\\", "", 0}});
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(tree_contents(staging()), (Tree{{"a.txt", "alpha"},
                                            {"d/e/f.txt", text},
                                            {"g.txt", "gee"},
                                            {"h/i.txt", "eye"},
                                            {"j/l.txt", "ell"},
                                            {"m/n.txt", "en"}}));
  // The tree comparison lists files only, so empty directories have to be queried one by one. A
  // trailing backslash marks a directory just as a slash does.
  EXPECT_EQ(real_os().query(staging().join("empty")), FileKind::kDirectory);
  EXPECT_EQ(real_os().query(staging().join("also empty")), FileKind::kDirectory);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"  extract:     OK"});
}

TEST_F(ExtractTest, EmptyArchiveCreatesNothing) {
  Status s = extract({});
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_TRUE(tree_contents(staging()).empty());
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"  extract:     OK"});
}

// A name that would land outside the staging directory is skipped without a
// word, and the entries after it are still extracted.
TEST_F(ExtractTest, UnsafeNamesAreSkipped) {
  // Some names look harmless at first: a/../../x enters one folder but climbs two. The last one
  // holds a NUL, so its length of 3 must be given, or the string would end after the a.
  const std::string kNames[] = {"../x",
                                "a/../../x",
                                "/x",
                                "\\x",
                                "C:x",
                                "C:/x",
                                "z:\\x",
                                "//server/share/x",
                                "\\\\?\\C:\\x",
                                "..",
                                "a/b/../../..\\x",
                                std::string("a\0b", 3)};
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    Status s = extract({{name, "bad"}, {"after.txt", "good"}});
    ASSERT_TRUE(s.ok()) << s.error();
    // The parent of the staging directory is compared too, so a file written one level up would
    // appear beside update.zip.
    EXPECT_EQ(tree_contents(tmp_.path()),
              (Tree{{"stg/after.txt", "good"}, {"update.zip", read_file(archive())}}));
    // Starts the next name from an empty staging directory, so after.txt cannot be left over from
    // the previous round.
    ASSERT_TRUE(real_os().remove_tree(staging()).ok());
  }
}

// The run stops at the encrypted entry, after the entries before it.
TEST_F(ExtractTest, EncryptedEntryAtIndex3) {
  // Entries count from zero, so 3.txt is the one the error calls zip entry 3.
  Status s = extract({{"0.txt", "zero"},
                      {"1.txt", "one"},
                      {"2.txt", "two"},
                      {"3.txt", "three", 8, 1},
                      {"4.txt", "four"}});
  EXPECT_EQ(
      error_of(s),
      "extract failed: zip entry 3: unsupported Zip archive: Password required to decrypt file");
  EXPECT_EQ(tree_contents(staging()),
            (Tree{{"0.txt", "zero"}, {"1.txt", "one"}, {"2.txt", "two"}}));
  // The OK line is written only for a run that succeeds, so a partial extraction leaves the log
  // empty.
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ExtractTest, UnsupportedMethod) {
  Status s = extract({{"0.txt", "zero"}, {"1.txt", "one", 14}});
  EXPECT_EQ(
      error_of(s),
      "extract failed: zip entry 1: unsupported Zip archive: Compression method not supported");
}

// A CRC mismatch is found after all the data is written; the file stays.
TEST_F(ExtractTest, DataFaultsLeaveTheWrittenFile) {
  const std::string text(50000, 'z');
  Status s = extract({{"ok.txt", "fine"}, ZipEntrySpec("bad.txt", text).with_crc(7)});
  EXPECT_EQ(error_of(s),
            "extract failed: write " + staging().join("bad.txt").text() + ": Invalid checksum");
  EXPECT_EQ(tree_contents(staging()), (Tree{{"bad.txt", text}, {"ok.txt", "fine"}}));

  ASSERT_TRUE(real_os().remove_tree(staging()).ok());
  // The raw bytes take the place of the compressed data, so the failure comes from decoding and
  // not from the checksum comparison.
  s = extract({ZipEntrySpec("bad.txt", text).with_raw("\xFF\xFF\xFF")});
  EXPECT_EQ(error_of(s), "extract failed: write " + staging().join("bad.txt").text() +
                             ": corrupt deflate stream");
}

// A directory where a file stands, and a file where a directory stands.
TEST_F(ExtractTest, FileAndDirectoryOfOneName) {
  Status s = extract({{"a", "file"}, {"a/", "", 0}});
  const Path dir = staging().join("a/");
  // The expected reason is obtained by repeating the failing call on the same tree, which keeps
  // the test free of any one system's wording. It must run before the tree is removed.
  EXPECT_EQ(error_of(s), "extract failed: mkdir " + dir.text() + ": " +
                             error_of(real_os().create_directories(dir)));

  ASSERT_TRUE(real_os().remove_tree(staging()).ok());
  s = extract({{"b/", "", 0}, {"b", "file"}});
  const Path file = staging().join("b");
  EXPECT_EQ(error_of(s), "extract failed: create " + file.text() + ": " +
                             real_os().create_file(file, 0666).error());
}

// Names that resolve to the staging directory itself.
TEST_F(ExtractTest, NamesThatAreTheStagingDirectory) {
  for (const char* name : {"", ".", "./."}) {
    SCOPED_TRACE(name);
    // The leading ./ entry is accepted as a directory, while the second entry asks for a file at
    // the same place and fails on create.
    Status s = extract({{"./", "", 0}, {name, "data"}});
    const Path out = staging().join(name);
    EXPECT_EQ(error_of(s), "extract failed: create " + out.text() + ": " +
                               real_os().create_file(out, 0666).error());
    ASSERT_TRUE(real_os().remove_tree(staging()).ok());
  }
}

TEST_F(ExtractTest, ArchiveFaults) {
  const Path missing = tmp_ / "missing.zip";
  Status s = extract_archive(real_os(), log_.get(), missing, staging());
  EXPECT_EQ(error_of(s), "extract failed: open archive: " + real_os().open_read(missing).error());

  ZipLayout z = make_zip({{"a", "x"}, {"b", "y"}});
  // Damages one byte where the second entry's central record begins. The archive is refused as a
  // whole while it is being opened, so the intact first entry is not extracted either.
  z.bytes[z.central[1]] = 'X';
  s = extract_bytes(z.bytes, real_os());
  EXPECT_EQ(error_of(s), "extract failed: read zip: invalid Zip archive: Could not find EOCD");
  EXPECT_TRUE(tree_contents(staging()).empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ExtractTest, PlatformFailures) {
  {
    FilePlatform os(real_os());
    os.fail_nth(Op::kCreateDirectories, 2, 28);  // the first is the test's own
    Status s = extract({{"top.txt", "t"}, {"x/y.txt", "y"}}, os);
    EXPECT_EQ(error_of(s),
              "extract failed: mkdir " + staging().join("x").text() + ": " + os_error_text(28));
  }
  ASSERT_TRUE(real_os().remove_tree(staging()).ok());
  {
    // A small file reaches the system only when it is closed: that last
    // write's failure is the copy's failure.
    FilePlatform os(real_os());
    os.on_create = [](HookFile& f) {
      f.on_write = [] { return std::optional<Error>(Error{os_error_text(28)}); };
    };
    Status s = extract({{"a.txt", "data"}}, os);
    EXPECT_EQ(error_of(s),
              "extract failed: write " + staging().join("a.txt").text() + ": " + os_error_text(28));
  }
  ASSERT_TRUE(real_os().remove_tree(staging()).ok());
  {
    // A write in the middle of a large file fails; nothing after it is tried.
    FilePlatform os(real_os());
    // Counts calls across every file created through os. The hook holds a reference to it, so it
    // has to outlive the extraction.
    int writes = 0;
    os.on_create = [&](HookFile& f) {
      f.on_write = [&]() -> std::optional<Error> {
        if (++writes == 2) return Error{os_error_text(5)};
        return std::nullopt;
      };
    };
    Status s = extract({{"big.bin", std::string(300000, 'b')}, {"after.txt", "later"}}, os);
    EXPECT_EQ(error_of(s), "extract failed: write " + staging().join("big.bin").text() + ": " +
                               os_error_text(5));
    // Exactly 2 means that no write follows the failed one, neither a retry nor a last flush when
    // the file is closed.
    EXPECT_EQ(writes, 2);
    EXPECT_FALSE(file_exists(staging().join("after.txt")));
  }
  ASSERT_TRUE(real_os().remove_tree(staging()).ok());
  {
    FilePlatform os(real_os());
    os.fail_path(Op::kCreateFile, staging().join("b.txt").text(), 13);
    Status s = extract({{"a.txt", "data"}, {"b.txt", "data"}}, os);
    EXPECT_EQ(error_of(s), "extract failed: create " + staging().join("b.txt").text() + ": " +
                               os_error_text(13));
  }
}

// The copy's 8 KiB pieces reach the file in far fewer, larger writes, and
// the file gets every byte, stored or deflated.
TEST_F(ExtractTest, WritesAreGathered) {
  std::string text(300000, '\0');
  // The pattern repeats every 251 bytes, which does not divide 8192, so a piece that was lost,
  // doubled or swapped would change the content.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 % 251);
  FilePlatform os(real_os());
  std::size_t writes = 0;
  os.on_create = [&](HookFile& f) {
    f.on_write = [&] {
      ++writes;
      return std::optional<Error>();
    };
  };
  Status s = extract({{"stored.bin", text, 0}, {"deflated.bin", text}}, os);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(tree_contents(staging()), (Tree{{"deflated.bin", text}, {"stored.bin", text}}));
  // Two files of 300000 bytes make about 73 pieces of 8 KiB; integer division by 2 gives 36, so at
  // most 35 writes are allowed for both files together.
  EXPECT_LT(writes, 2 * text.size() / 8192 / 2);
}

// Interrupted reads of the archive during the copy are repeated.
TEST_F(ExtractTest, InterruptedReadsAreRepeated) {
  const std::string text(700000, 'r');
  FilePlatform os(real_os());
  // Turns true when the first output file is created, so the reads that open the archive and parse
  // its directory are neither counted nor interrupted.
  bool copying = false;
  int reads = 0;
  os.on_open_read = [&](HookFile& f) {
    f.on_read = [&]() -> std::optional<Error> {
      // While copying, reads 1, 3, 5 and so on are interrupted and the even ones pass, so one
      // retry is enough each time. The test of copying comes first, so earlier reads do not
      // advance the counter.
      if (!copying || ++reads % 2 == 0) return std::nullopt;
      return Error{os_error_text(4), ErrorKind::kInterrupted};
    };
  };
  os.on_create = [&](HookFile&) { copying = true; };
  Status s = extract({{"a.bin", text, 0}, {"b.txt", text}}, os);
  ASSERT_TRUE(s.ok()) << s.error();
  // Guards against a test that proves nothing: six reads mean that at least three were interrupted
  // and repeated.
  EXPECT_GE(reads, 6);
  EXPECT_EQ(tree_contents(staging()), (Tree{{"a.bin", text}, {"b.txt", text}}));
}

}  // namespace
}  // namespace bm::test
