#include "base/log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/faulty_platform.h"

namespace bm {
namespace {

// A file that takes a few bytes and then refuses, to check that a failed write
// drops the rest of that line only.
class BrokenFile final : public File {
 public:
  explicit BrokenFile(std::string* sink) : sink_(sink) {}
  Result<std::size_t> read(void*, std::size_t) override { return std::size_t{0}; }
  Result<std::size_t> write(const void* data, std::size_t size) override {
    if (fail_next_) {
      fail_next_ = false;
      return test::injected_error(28);
    }
    sink_->append(static_cast<const char*>(data), size);
    return size;
  }
  Status seek(std::uint64_t) override { return success(); }
  Result<std::uint64_t> size() override { return std::uint64_t{0}; }
  bool fail_next_ = false;

 private:
  std::string* sink_;
};

TEST(LogLine, FailedWriteDropsTheRestOfThatLineOnly) {
  std::string written;
  auto file = std::make_unique<BrokenFile>(&written);
  BrokenFile* raw = file.get();
  Log log(std::move(file));
  log_line(&log, "one");
  raw->fail_next_ = true;
  log_line(&log, "two");
  log_line(&log, "three");
  EXPECT_EQ(written, "one\nthree\n");
}

}  // namespace
}  // namespace bm
