// A format 4 delta comes from a signed package, but a publisher fault must
// never make the rebuild read or write out of bounds, allocate without
// bound, or write past the size it was given, whatever its transform says.
#include <cstddef>
#include <cstdint>
#include <string>

#include "package/delta2.h"
#include "package/patch_format.h"
#include "support/memory_file.h"
#include "support/tiny_executable.h"

namespace {

constexpr std::uint64_t kMaxSize = std::uint64_t{1} << 21;

}  // namespace

// The base the seeds (fuzz/corpus/patch_delta4) were made against: an
// executable in miniature, larger than the rebuild's base cache, so that
// reloads and short reads outside it happen too, and with code, pointers and
// an exception table for the transform to predict.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string kSource = bm::test::tiny_executable({.functions = 1500});
  bm::test::MemoryFile delta(std::string(bm::kDelta4Magic) +
                             std::string(reinterpret_cast<const char*>(data), size));
  bm::test::MemoryFile source(kSource);
  bm::test::MemoryFile out;
  bm::Sha256 hash;
  bm::Result<std::uint64_t> written =
      bm::apply_delta(delta, source, kSource.size(), kMaxSize, out, hash);
  if (written.ok() && written.value() != out.bytes().size()) __builtin_trap();
  if (out.bytes().size() > kMaxSize) __builtin_trap();
  return 0;
}
