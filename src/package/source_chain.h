// Several files read one after the other as one: the source of a delta that
// reads more than one file (package/patch_format.h). Offsets past the first
// part's size fall in the second, and so on; the parts are not owned.
#pragma once

#include <cstdint>
#include <vector>

#include "base/file.h"

namespace bm {

class SourceChain final : public File {
 public:
  // Appends `part`, taken to hold `size` bytes.
  void add(File& part, std::uint64_t size);

  // A part that gives fewer bytes than its size ends the chain there.
  Result<std::size_t> read(void* buffer, std::size_t size) override;
  Result<std::size_t> write(const void* data, std::size_t size) override;
  Status seek(std::uint64_t offset) override;
  Result<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size) override;
  Result<std::uint64_t> size() override { return total_; }

 private:
  struct Part {
    File* file;
    std::uint64_t start;
    std::uint64_t size;
  };
  std::vector<Part> parts_;
  std::uint64_t total_ = 0;
  std::uint64_t position_ = 0;
};

}  // namespace bm
