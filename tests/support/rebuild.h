// What the updater rebuilds from a delta, all in memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "package/patch_format.h"
#include "support/memory_file.h"

namespace bm::test {

// The bytes `delta` (its magic included) rebuilds from `base`, stopping
// past `max_size`; a refused delta fails the current test and gives what
// was written before the refusal.
inline std::string rebuilt(const std::string& delta, const std::string& base,
                           std::uint64_t max_size = ~std::uint64_t{0}) {
  MemoryFile d(delta);
  MemoryFile b(base);
  MemoryFile out;
  Sha256 hash;
  const Result<std::uint64_t> size = apply_delta(d, b, base.size(), max_size, out, hash);
  EXPECT_TRUE(size.ok()) << size.error();
  return out.bytes();
}

}  // namespace bm::test
