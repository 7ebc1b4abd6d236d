#include "base/write_behind.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace bm {
namespace {

// A file in memory that records the size of every write it receives, takes
// at most `limit` bytes per write, and fails the write numbered `fail_at`.
class RecordingFile final : public File {
 public:
  std::string* contents;
  std::vector<std::size_t>* writes;
  std::size_t limit = SIZE_MAX;
  std::optional<std::size_t> fail_at;

  RecordingFile(std::string* c, std::vector<std::size_t>* w) : contents(c), writes(w) {}
  Result<std::size_t> read(void*, std::size_t) override { return std::size_t{0}; }
  Result<std::size_t> write(const void* data, std::size_t size) override {
    writes->push_back(size);
    if (fail_at && writes->size() == *fail_at)
      return Error{"No space left on device (os error 28)"};
    const std::size_t n = std::min(size, limit);
    contents->append(static_cast<const char*>(data), n);
    return n;
  }
  Status seek(std::uint64_t) override { return success(); }
  Result<std::uint64_t> size() override { return std::uint64_t{contents->size()}; }
};

class WriteBehindTest : public ::testing::Test {
 protected:
  WriteBehindFile make(std::size_t capacity, std::size_t limit = SIZE_MAX,
                       std::optional<std::size_t> fail_at = std::nullopt) {
    auto file = std::make_unique<RecordingFile>(&contents_, &writes_);
    file->limit = limit;
    file->fail_at = fail_at;
    buffer_.assign(capacity, 0);
    return WriteBehindFile(std::move(file), buffer_);
  }
  static std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }

  std::vector<unsigned char> buffer_;
  std::string contents_;
  std::vector<std::size_t> writes_;
};

TEST_F(WriteBehindTest, GathersPiecesIntoFullBuffers) {
  WriteBehindFile f = make(4096);
  const std::string data = pattern(10000);
  for (std::size_t at = 0; at < data.size(); at += 1000) {
    ASSERT_TRUE(write_all(f, data.data() + at, 1000).ok());
  }
  EXPECT_EQ(writes_, (std::vector<std::size_t>{4096, 4096}));
  ASSERT_TRUE(f.close().ok());
  EXPECT_EQ(writes_, (std::vector<std::size_t>{4096, 4096, 1808}));
  EXPECT_EQ(contents_, data);
  EXPECT_TRUE(f.close().ok());  // nothing left to write
  EXPECT_EQ(writes_.size(), 3u);
}

// A piece as large as the buffer goes straight through once the buffer is
// empty; partial writes of the file are continued.
TEST_F(WriteBehindTest, LargePiecesAndPartialWrites) {
  WriteBehindFile f = make(4096, 3000);
  const std::string data = pattern(100 + 9000 + 50);
  ASSERT_TRUE(write_all(f, data.data(), 100).ok());
  ASSERT_TRUE(write_all(f, data.data() + 100, 9000).ok());
  ASSERT_TRUE(write_all(f, data.data() + 9100, 50).ok());
  ASSERT_TRUE(f.close().ok());
  EXPECT_EQ(contents_, data);
  // 100 + 3996 fill the buffer, written as 3000 + 1096; of the other 5004
  // bytes the file takes 3000 straight, the rest is buffered with the last
  // 50 until close.
  EXPECT_EQ(writes_, (std::vector<std::size_t>{4096, 1096, 5004, 2054}));
}

// The error of a failed write comes back from the call that made it: the
// write that filled the buffer, or close().
TEST_F(WriteBehindTest, FailuresReachTheCaller) {
  {
    WriteBehindFile f = make(4096, SIZE_MAX, 2);
    const std::string data = pattern(1000);
    Status s = success();
    int piece = 0;
    while (s.ok() && piece < 20) {
      ++piece;
      s = write_all(f, data.data(), data.size());
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "No space left on device (os error 28)");
    EXPECT_EQ(piece, 9);  // its bytes 8000 to 8191 filled the buffer again
  }
  contents_.clear();
  writes_.clear();
  {
    WriteBehindFile f = make(4096, SIZE_MAX, 1);
    ASSERT_TRUE(write_all(f, "tail", 4).ok());
    Status s = f.close();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "No space left on device (os error 28)");
    EXPECT_EQ(writes_, std::vector<std::size_t>{4});
  }
  contents_.clear();
  writes_.clear();
  {
    WriteBehindFile f = make(4096, 0);  // accepts nothing
    ASSERT_TRUE(write_all(f, "tail", 4).ok());
    Status s = f.close();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "failed to write whole buffer");
  }
}

// Without close() the buffered bytes are dropped, never written by the
// destructor where a failure would go unheard.
TEST_F(WriteBehindTest, DestructorWritesNothing) {
  {
    WriteBehindFile f = make(4096);
    ASSERT_TRUE(write_all(f, "lost", 4).ok());
  }
  EXPECT_TRUE(writes_.empty());
  EXPECT_TRUE(contents_.empty());
}

}  // namespace
}  // namespace bm
