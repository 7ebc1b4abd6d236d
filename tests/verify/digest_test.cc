/*
 * Checks the archive digest functions on real files, watching how they read. ReadSpy wraps each
 * file it opens for reading and notes every read in one list, which the tests compare with the
 * expected number and size of reads. Each test gets its own directory, spy and log, but within a
 * test the list keeps growing until it is cleared.
 */
#include "verify/digest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/faulty_platform.h"
#include "support/test_util.h"

namespace bm {
namespace {

constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// SHA-256 of pattern(131072), two whole read buffers.
constexpr char kPatternSha256[] =
    "15cfa58b3956aa3c0b306a3e8b4c7ce4fd15d7ee2567628bba5dda60f5264cbb";

// The pattern repeats every 251 bytes, which does not divide 65536, so the two read buffers
// differ: the first starts with 3, the second with 178. Hashing one buffer twice or swapping them
// would therefore change the digest.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + 3) % 251);
  return out;
}

// Records every read of the files it opens; can cap what a read returns and
// fail the nth read.
class ReadSpy : public test::FaultyPlatform {
 public:
  // `asked` is the caller's size before the cap is applied; `got` is 0 both at the end of the file
  // and for a failed read.
  struct Read {
    std::size_t asked, got;
  };
  using FaultyPlatform::FaultyPlatform;

  std::size_t cap = SIZE_MAX;
  std::optional<int> fail_read;  // 1-based
  std::vector<Read> reads;

  Result<std::unique_ptr<File>> open_read(const Path& p) override {
    return spied(FaultyPlatform::open_read(p));
  }
  Result<std::unique_ptr<File>> open_read_locked(const Path& p) override {
    return spied(FaultyPlatform::open_read_locked(p));
  }

 private:
  // A failed open is passed on unwrapped and leaves no entry in `reads`. The wrapper keeps a
  // reference to this spy, so the spy must outlive the files it hands out.
  Result<std::unique_ptr<File>> spied(Result<std::unique_ptr<File>> file) {
    if (!file.ok()) return file;
    return std::unique_ptr<File>(std::make_unique<SpyFile>(*this, std::move(file.value())));
  }

  class SpyFile : public File {
   public:
    SpyFile(ReadSpy& spy, std::unique_ptr<File> inner) : spy_(spy), inner_(std::move(inner)) {}
    Result<std::size_t> read(void* buffer, std::size_t size) override {
      // The list's size plus one is the number of the read about to happen, counted over all files
      // since the last clear. The failed read is recorded too, so a retry would get the next
      // number, succeed and show up as an extra entry.
      if (spy_.fail_read && static_cast<int>(spy_.reads.size()) + 1 == *spy_.fail_read) {
        spy_.reads.push_back({size, 0});
        return test::injected_error(5);
      }
      Result<std::size_t> got = inner_->read(buffer, std::min(size, spy_.cap));
      spy_.reads.push_back({size, got.ok() ? got.value() : 0});
      return got;
    }
    Result<std::size_t> write(const void* d, std::size_t s) override { return inner_->write(d, s); }
    Status seek(std::uint64_t offset) override { return inner_->seek(offset); }
    Result<std::uint64_t> size() override { return inner_->size(); }

   private:
    ReadSpy& spy_;
    std::unique_ptr<File> inner_;
  };
};

class DigestTest : public ::testing::Test {
 protected:
  // Gives "" for success, so one EXPECT_EQ covers both outcomes and prints the unexpected error
  // text.
  std::string error_of(Status status) { return status.ok() ? "" : status.error(); }

  test::TempDir dir_;
  ReadSpy os_{test::real_os()};
  test::MemoryLog log_;
};

// Only a read of 0 bytes ends the file: the digest covers every byte once,
// with 65536-byte reads into one buffer.
TEST_F(DigestTest, HashesEveryByteOnce) {
  const Path empty = dir_ / "empty.zip";
  const Path whole = dir_ / "whole.zip";
  test::write_file(empty, "");
  test::write_file(whole, pattern(131072));

  Result<std::string> digest = archive_sha256_hex(os_, empty);
  ASSERT_TRUE(digest.ok()) << digest.error();
  EXPECT_EQ(digest.value(), kEmptySha256);
  // The one read that finds the end at once.
  ASSERT_EQ(os_.reads.size(), 1u);

  os_.reads.clear();
  digest = archive_sha256_hex(os_, whole);
  ASSERT_TRUE(digest.ok()) << digest.error();
  EXPECT_EQ(digest.value(), kPatternSha256);
  // Two full buffers of 65536 bytes and the read of 0 bytes that ends the file.
  ASSERT_EQ(os_.reads.size(), 3u);
  for (const ReadSpy::Read& read : os_.reads) EXPECT_EQ(read.asked, 65536u);
  EXPECT_EQ(os_.reads.back().got, 0u);

  // Short reads do not end the file.
  os_.reads.clear();
  os_.cap = 1000;
  digest = archive_sha256_hex(os_, whole);
  ASSERT_TRUE(digest.ok()) << digest.error();
  EXPECT_EQ(digest.value(), kPatternSha256);
  // 131 reads of 1000 bytes, one of the remaining 72, and one of 0.
  EXPECT_EQ(os_.reads.size(), 133u);
}

TEST_F(DigestTest, MatchingDigestPassesAndLogs) {
  const Path archive = dir_ / "update.zip";
  test::write_file(archive, pattern(131072));
  EXPECT_EQ(error_of(verify_archive_digest(os_, log_.get(), archive, kPatternSha256)), "");
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"  sha256:      OK"});
}

// The comparison is exact, and the text shows the expected value as compared.
TEST_F(DigestTest, MismatchShowsBothTexts) {
  const Path archive = dir_ / "update.zip";
  test::write_file(archive, pattern(131072));
  const std::string d = kPatternSha256;
  // Each value differs from the right digest in one way: added white space, one digit less or
  // more, nothing at all, another digest, or only the letter case. None may be trimmed or folded
  // into a match.
  const std::string kCases[] = {
      " " + d,      d + " ",
      d + "\n",     d.substr(0, 63),
      d + "0",      "",
      kEmptySha256, "15CFA58B3956AA3C0B306A3E8B4C7CE4FD15D7EE2567628BBA5DDA60F5264CBB"};
  for (const std::string& expected : kCases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(error_of(verify_archive_digest(os_, log_.get(), archive, expected)),
              "sha256 mismatch: expected " + expected + " got " + d);
  }
  // The log is shared by all the cases, so this one check shows that no mismatch wrote an OK line.
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(DigestTest, ReadFailuresNameThePathAndTheOsError) {
  const Path missing = dir_ / "missing.zip";
  EXPECT_EQ(error_of(verify_archive_digest(os_, log_.get(), missing, kEmptySha256)),
            "sha256 read failed for " + missing.text() + ": " + os_error_text(2));

  const Path archive = dir_ / "update.zip";
  test::write_file(archive, pattern(131072));
  // The first read delivers half of the archive, so the failure comes when part of it is already
  // hashed. The missing file above was never opened and added no read, so counting starts from
  // zero here.
  os_.fail_read = 2;
  EXPECT_EQ(error_of(verify_archive_digest(os_, log_.get(), archive, kPatternSha256)),
            "sha256 read failed for " + archive.text() + ": " + os_error_text(5));
  EXPECT_EQ(os_.reads.size(), 2u);  // not retried
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
}  // namespace bm
