// A format 3 delta comes from a signed package, but a publisher fault must
// never make the rebuild read or write out of bounds, allocate without
// bound, or write past the size it was given, whatever its transform says.
#include <cstddef>
#include <cstdint>
#include <string>

#include "package/delta2.h"
#include "rebuild_check.h"
#include "support/memory_file.h"
#include "support/tiny_executable.h"

namespace {

constexpr std::uint64_t kMaxSize = std::uint64_t{1} << 21;

}  // namespace

// The base the seeds (fuzz/corpus/patch_delta3) were made against: an
// executable in miniature, larger than the rebuild's base cache, so that
// reloads and short reads outside it happen too, and with code, pointers and
// an exception table for the transform to predict.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string kSource = bm::test::tiny_executable({.functions = 1500});
  bm::test::MemoryFile source(kSource);
  fuzz::rebuild_within_bounds(bm::kDelta3Magic, data, size, source, kSource.size(), kMaxSize);
  return 0;
}
