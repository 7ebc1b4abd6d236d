// What every delta target checks of one rebuild: whatever the delta says,
// the rebuild writes no more than the size it was given, and exactly the
// number of bytes it reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "package/patch_format.h"
#include "support/memory_file.h"

namespace fuzz {

struct Rebuilt {
  bm::Result<std::uint64_t> written;
  std::string bytes;
};

// Rebuilds from `source` (of `source_size` bytes) the delta that is `magic`
// followed by the fuzzer's bytes; traps where the rebuild breaks its bounds.
inline Rebuilt rebuild_within_bounds(std::string_view magic, const std::uint8_t* data,
                                     std::size_t size, bm::File& source, std::uint64_t source_size,
                                     std::uint64_t max_size) {
  bm::test::MemoryFile delta(std::string(magic) +
                             std::string(reinterpret_cast<const char*>(data), size));
  bm::test::MemoryFile out;
  bm::Sha256 hash;
  bm::Result<std::uint64_t> written =
      bm::apply_delta(delta, source, source_size, max_size, out, hash);
  if (written.ok() && written.value() != out.bytes().size()) __builtin_trap();
  if (out.bytes().size() > max_size) __builtin_trap();
  return {std::move(written), out.bytes()};
}

}  // namespace fuzz
