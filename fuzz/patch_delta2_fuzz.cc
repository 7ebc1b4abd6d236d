// A format 2 delta comes from a signed package, but a publisher fault must
// never make the rebuild read or write out of bounds, allocate without
// bound, or write past the size it was given.
#include <cstddef>
#include <cstdint>
#include <string>

#include "package/delta2.h"
#include "package/patch_format.h"
#include "package/source_chain.h"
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
  bm::test::MemoryFile delta(std::string(bm::kDelta2Magic) +
                             std::string(reinterpret_cast<const char*>(data), size));
  bm::test::MemoryFile source(kSource);
  bm::test::MemoryFile out;
  bm::Sha256 hash;
  bm::Result<std::uint64_t> written =
      bm::apply_delta(delta, source, kSource.size(), kMaxSize, out, hash);
  if (written.ok() && written.value() != out.bytes().size()) __builtin_trap();
  if (out.bytes().size() > kMaxSize) __builtin_trap();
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
  bm::test::MemoryFile again(std::string(bm::kDelta2Magic) +
                             std::string(reinterpret_cast<const char*>(data), size));
  bm::test::MemoryFile chained_out;
  bm::Sha256 chained_hash;
  bm::Result<std::uint64_t> chained =
      bm::apply_delta(again, chain, kSource.size(), kMaxSize, chained_out, chained_hash);
  if (chained.ok() != written.ok() || chained_out.bytes() != out.bytes()) __builtin_trap();
  if (!chained.ok() && chained.error() != written.error()) __builtin_trap();
  return 0;
}
