// The publisher's half of a patch: the operations that rebuild a new file
// from a base file, found the rsync way. The base is indexed by 4 KiB block
// (a rolling weak checksum and a 64-bit strong hash per block); a window slides
// over the new file byte by byte, and a window whose checksums name a base
// block that holds the same bytes starts a copy, extended byte by byte forwards
// and backwards into the literal bytes before it.
//
// Memory: the index (20 to 28 bytes per base block) and fixed buffers. The new
// file is streamed once; the base is read once for the index and then only
// where a match is checked or extended.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/file.h"
#include "base/result.h"

namespace bm::publish {

inline constexpr std::size_t kDeltaBlock = 4096;

// Where the operations go, in order. Copies are merged where one continues
// the other; every length is above zero.
class DeltaSink {
 public:
  virtual ~DeltaSink() = default;
  virtual Status copy(std::uint64_t offset, std::uint64_t length) = 0;
  virtual Status data(std::string_view bytes) = 0;
};

struct DeltaStats {
  std::uint64_t copied = 0;   // bytes taken from the base
  std::uint64_t literal = 0;  // bytes carried in the delta
  std::uint64_t copy_ops = 0;
  std::uint64_t data_ops = 0;
};

// The operations that turn `base` into `target`, both read from their start
// (`base` by seek and read). Fails with the first read or sink error.
Result<DeltaStats> encode_delta(File& base, File& target, DeltaSink& sink);

}  // namespace bm::publish
