// A patch's delta and description come from a signed package, but a
// publisher fault must never make the rebuild read or write out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "package/patch_format.h"
#include "rebuild_check.h"
#include "support/memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bm::Result<bm::PatchDescription> description = bm::parse_patch_description(bytes);
  if (description.ok()) {
    bm::Result<bm::PatchDescription> again =
        bm::parse_patch_description(bm::format_patch_description(description.value()));
    if (!again.ok() || !(again.value() == description.value())) __builtin_trap();
  }
  // Outputs are capped by the input: a copy needs 17 bytes per at most 4 KiB.
  bm::test::MemoryFile source(std::string(4096, 's'));
  fuzz::rebuild_within_bounds(bm::kDeltaMagic, data, size, source, 4096, 1 << 20);
  return 0;
}
