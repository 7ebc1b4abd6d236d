// A file held in memory: reads from and writes at one position, as the
// platform's files do.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/file.h"

namespace bm::test {

class MemoryFile : public File {
 public:
  explicit MemoryFile(std::string bytes = {}) : bytes_(std::move(bytes)) {}
  Result<std::size_t> read(void* buffer, std::size_t size) override {
    // The position may stand past the end after a seek, so both clamps yield 0 bytes there instead
    // of wrapping around. With 5 bytes and at_ 3, asking for 10 gives 2.
    const std::size_t n = std::min(size, bytes_.size() - std::min(at_, bytes_.size()));
    std::copy_n(bytes_.data() + std::min(at_, bytes_.size()), n, static_cast<char*>(buffer));
    at_ += n;
    return n;
  }
  Result<std::size_t> write(const void* data, std::size_t size) override {
    // A gap left by seeking past the end is filled with zeros first. The replace then overwrites
    // what is there and appends the rest: 4 bytes at 3 in a 5-byte file make it 7.
    if (at_ > bytes_.size()) bytes_.resize(at_, '\0');
    bytes_.replace(at_, std::min(size, bytes_.size() - at_), static_cast<const char*>(data), size);
    at_ += size;
    return size;
  }
  Status seek(std::uint64_t offset) override {
    at_ = static_cast<std::size_t>(offset);
    return success();
  }
  Result<std::uint64_t> size() override { return bytes_.size(); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

// A file held in memory that counts what is read of it: the bytes and the
// calls.
class CountingFile : public MemoryFile {
 public:
  using MemoryFile::MemoryFile;
  Result<std::size_t> read(void* buffer, std::size_t size) override {
    Result<std::size_t> n = MemoryFile::read(buffer, size);
    if (n.ok()) bytes_read += n.value();
    ++reads;
    return n;
  }
  std::uint64_t bytes_read = 0;
  std::uint64_t reads = 0;
};

}  // namespace bm::test
