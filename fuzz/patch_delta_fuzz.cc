// A patch's delta and description come from a signed package, but a
// publisher fault must never make the rebuild read or write out of bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "package/patch_format.h"

namespace {

class StringFile : public bm::File {
 public:
  explicit StringFile(std::string bytes = {}) : bytes_(std::move(bytes)) {}
  bm::Result<std::size_t> read(void* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, bytes_.size() - std::min(at_, bytes_.size()));
    std::copy_n(bytes_.data() + at_, n, static_cast<char*>(buffer));
    at_ += n;
    return n;
  }
  bm::Result<std::size_t> write(const void* data, std::size_t size) override {
    bytes_.append(static_cast<const char*>(data), size);
    return size;
  }
  bm::Status seek(std::uint64_t offset) override {
    at_ = static_cast<std::size_t>(offset);
    return bm::success();
  }
  bm::Result<std::uint64_t> size() override { return bytes_.size(); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bm::Result<bm::PatchDescription> description = bm::parse_patch_description(bytes);
  if (description.ok()) {
    bm::Result<bm::PatchDescription> again =
        bm::parse_patch_description(bm::format_patch_description(description.value()));
    if (!again.ok() || !(again.value() == description.value())) __builtin_trap();
  }
  // Outputs are capped by the input: a copy needs 17 bytes per at most 4 KiB.
  StringFile delta(std::string(bm::kDeltaMagic) + std::string(bytes));
  StringFile source(std::string(4096, 's'));
  StringFile out;
  bm::Sha256 hash;
  bm::Result<std::uint64_t> written = bm::apply_delta(delta, source, 4096, 1 << 20, out, hash);
  if (written.ok() && written.value() != out.bytes().size()) __builtin_trap();
  if (out.bytes().size() > (1 << 20)) __builtin_trap();
  return 0;
}
