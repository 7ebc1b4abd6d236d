#include "package/file_sum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"

namespace bm {
namespace {

// Bytes read in pieces of at most the buffer's size, with a failure of the
// given kind instead of read number `fail_at` (1-based; 0: none).
class ScriptedFile : public File {
 public:
  ScriptedFile(std::string bytes, int fail_at, ErrorKind kind)
      : bytes_(std::move(bytes)), fail_at_(fail_at), kind_(kind) {}
  Result<std::size_t> read(void* buffer, std::size_t size) override {
    if (++reads_ == fail_at_) return Error{"read failed", kind_};
    const std::size_t n = std::min(size, bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, static_cast<char*>(buffer));
    at_ += n;
    return n;
  }
  Result<std::size_t> write(const void*, std::size_t) override { return Error{"read only"}; }
  Status seek(std::uint64_t) override { return Error{"read in order"}; }
  Result<std::uint64_t> size() override { return bytes_.size(); }

 private:
  std::string bytes_;
  int fail_at_;
  ErrorKind kind_;
  int reads_ = 0;
  std::size_t at_ = 0;
};

std::string sha256_hex(const std::string& bytes) {
  Result<Sha256Digest> digest = sha256_of(bytes);
  return digest.ok() ? lower_hex(digest.value()) : "";
}

// The sum is the whole content's, however it is cut into reads; an
// interrupted read is repeated, any other failure ends the reading with its
// own text, and every piece goes to `also` in order.
TEST(FileSum, SumOfTheWholeContent) {
  const std::string content = "0123456789abcdefghij";  // 20 bytes: reads of 8, 8, 4, 0
  const struct {
    const char* name;
    int fail_at;
    ErrorKind kind;
    std::string error;  // empty: the sum of the whole content
  } kCases[] = {
      {"every read succeeds", 0, ErrorKind::kOther, ""},
      {"an interrupted read is repeated", 2, ErrorKind::kInterrupted, ""},
      {"an interrupted last read is repeated", 4, ErrorKind::kInterrupted, ""},
      {"a failed read ends it", 2, ErrorKind::kOther, "read failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedFile file(content, c.fail_at, c.kind);
    std::vector<char> buffer(8);
    std::string kept;
    Result<FileSum> sum = sum_of(file, buffer, [&kept](std::string_view piece) {
      kept.append(piece);
      return success();
    });
    if (!c.error.empty()) {
      ASSERT_FALSE(sum.ok());
      EXPECT_EQ(sum.error(), c.error);
      continue;
    }
    ASSERT_TRUE(sum.ok()) << sum.error();
    EXPECT_EQ(sum.value().size, content.size());
    EXPECT_EQ(lower_hex(sum.value().sha256), sha256_hex(content));
    EXPECT_EQ(kept, content);
  }
}

// A piece `also` refuses stops the reading with its error.
TEST(FileSum, RefusedPieceStopsTheReading) {
  ScriptedFile file("0123456789abcdefghij", 0, ErrorKind::kOther);
  std::vector<char> buffer(8);
  int pieces = 0;
  Result<FileSum> sum = sum_of(file, buffer, [&pieces](std::string_view) -> Status {
    if (++pieces == 2) return Error{"disk full"};
    return success();
  });
  ASSERT_FALSE(sum.ok());
  EXPECT_EQ(sum.error(), "disk full");
  EXPECT_EQ(pieces, 2);
}

}  // namespace
}  // namespace bm
