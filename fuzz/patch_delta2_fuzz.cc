// A format 2 delta comes from a signed package, but a publisher fault must
// never make the rebuild read or write out of bounds, allocate without
// bound, or write past the size it was given.
#include <cstddef>
#include <cstdint>
#include <string>

#include "package/delta2.h"
#include "package/source_chain.h"
#include "rebuild_check.h"
#include "support/memory_file.h"

namespace {

// Larger than the rebuild's base cache, so that reloads and short reads
// outside it happen too.
constexpr std::size_t kSourceSize = 200000;
constexpr std::uint64_t kMaxSize = std::uint64_t{1} << 21;

// The base the seeds were made against (fuzz/corpus/patch_delta2), its
// first 4096 bytes.
std::string source_bytes() {
  std::string s(kSourceSize, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string kSource = source_bytes();
  bm::test::MemoryFile source(kSource);
  const fuzz::Rebuilt whole =
      fuzz::rebuild_within_bounds(bm::kDelta2Magic, data, size, source, kSource.size(), kMaxSize);
  // The same base as several files read one after the other rebuilds the
  // same bytes, or fails the same way.
  bm::test::MemoryFile first(kSource.substr(0, 60000));
  bm::test::MemoryFile one(kSource.substr(60000, 1));
  bm::test::MemoryFile empty;
  bm::test::MemoryFile rest(kSource.substr(60001));
  bm::SourceChain chain;
  chain.add(first, 60000);
  chain.add(one, 1);
  chain.add(empty, 0);
  chain.add(rest, kSource.size() - 60001);
  const fuzz::Rebuilt chained =
      fuzz::rebuild_within_bounds(bm::kDelta2Magic, data, size, chain, kSource.size(), kMaxSize);
  if (chained.written.ok() != whole.written.ok() || chained.bytes != whole.bytes) __builtin_trap();
  if (!chained.written.ok() && chained.written.error() != whole.written.error()) __builtin_trap();
  return 0;
}
