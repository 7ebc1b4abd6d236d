// Format 3's reference transform for x86-64 code (PE32+ and ELF): where
// code only moved, the addresses in it still change (a call to a function
// that moved, a pointer into a table that grew), and those changed bytes
// are most of an executable's delta. The transform predicts each such
// address of the new file from the base's bytes: the base's address, moved
// as the part of the base it points into moved. The delta then carries the
// new bytes' differences from the prediction, which are zero wherever the
// prediction is right, and the rebuilt file is byte for byte the new one
// whatever the prediction made.
//
// What the prediction needs comes with the delta, so the updater parses no
// executable's headers:
//   regions   parts of the base (file offset, size, the address they load
//             at) and what they hold: code (rel32 calls, jumps and
//             RIP-relative operands, found by their opcodes), 64-bit
//             pointers (at 8-byte places), 32-bit image addresses (at
//             4-byte places, as the x64 exception table has them), or
//             32-bit offsets at 4-byte places from there or from the
//             region's start (as ELF's .eh_frame and .eh_frame_hdr have them)
//   moves     from an image address of the base on, how far the part of
//             the new file made from it lies from it (its address there
//             minus its address in the base), until the next move
// The prediction is a function of those and of the base bytes one addition
// reads only: the encoder and the updater call it on the same additions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bm {

enum class RegionKind : std::uint8_t {
  kCode = 1,
  kPointers = 2,
  kImageAddresses = 3,
  kRelative = 4,    // 32-bit, from its own place (ELF's unwind records)
  kFromRegion = 5,  // 32-bit, from the region's start (ELF's unwind index)
};
inline constexpr std::uint64_t kLastRegionKind = 5;

struct CodeRegion {
  std::uint64_t offset = 0;  // in the base file
  std::uint64_t size = 0;
  std::uint64_t address = 0;  // the image address of its first byte
  RegionKind kind = RegionKind::kCode;
};

struct AddressMove {
  std::uint64_t from = 0;  // image address in the base
  std::int64_t by = 0;
};

// The limits the updater holds a delta's transform to.
inline constexpr std::size_t kMostCodeRegions = 256;
inline constexpr std::size_t kMostAddressMoves = std::size_t{1} << 15;

struct CodeTransform {
  std::uint64_t image_base = 0;     // what a 64-bit pointer adds to an image address
  std::uint64_t image_size = 0;     // image addresses are below it
  std::vector<CodeRegion> regions;  // by offset, apart
  std::vector<AddressMove> moves;   // by `from`, each after the last
};

// Rewrites `bytes`, the base's bytes from file offset `offset` on, into
// their prediction. Only references wholly inside the bytes are rewritten.
void predict_references(const CodeTransform& transform, std::uint64_t offset, unsigned char* bytes,
                        std::size_t size);

}  // namespace bm
