#include "package/code_references.h"

#include <algorithm>
#include <cstring>

namespace bm {

namespace {

// How far the part of the image at `address` moved: the last move from at
// or below it. References mostly point near the one before, so the move
// found last is tried first, then its successor, before a search.
class MovedBy {
 public:
  explicit MovedBy(const std::vector<AddressMove>& moves) : moves_(moves) {}
  std::int64_t operator()(std::uint64_t address) {
    const std::size_t n = moves_.size();
    if (n == 0 || address < moves_[0].from) return 0;
    if (!holds(last_, address)) {
      if (last_ + 1 < n && holds(last_ + 1, address)) {
        ++last_;
      } else {
        auto after =
            std::upper_bound(moves_.begin(), moves_.end(), address,
                             [](std::uint64_t a, const AddressMove& m) { return a < m.from; });
        last_ = static_cast<std::size_t>(std::prev(after) - moves_.begin());
      }
    }
    return moves_[last_].by;
  }

 private:
  // Whether move `i` is the last one from at or below `address`.
  bool holds(std::size_t i, std::uint64_t address) const {
    return moves_[i].from <= address && (i + 1 == moves_.size() || address < moves_[i + 1].from);
  }

  const std::vector<AddressMove>& moves_;
  std::size_t last_ = 0;
};

std::uint32_t load32(const unsigned char* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;  // both targets are little-endian
}
void store32(unsigned char* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// One-byte opcodes whose ModRM may name a RIP-relative operand (mov, lea,
// cmp, add, sub, xor, test, movsxd, call/jmp indirect, ...), and those after
// 0x0F (SSE moves and arithmetic, movzx, movsx).
constexpr bool rip_opcode(unsigned char op) {
  switch (op) {
    case 0x03:
    case 0x0B:
    case 0x13:
    case 0x23:
    case 0x2B:
    case 0x33:
    case 0x38:
    case 0x39:
    case 0x3A:
    case 0x3B:
    case 0x63:
    case 0x85:
    case 0x88:
    case 0x89:
    case 0x8A:
    case 0x8B:
    case 0x8D:
    case 0xFF:
      return true;
    default:
      return false;
  }
}
bool rip_opcode_0f(unsigned char op) {
  switch (op) {
    case 0x10:
    case 0x11:
    case 0x28:
    case 0x29:
    case 0x2E:
    case 0x2F:
    case 0x54:
    case 0x57:
    case 0x58:
    case 0x59:
    case 0x5C:
    case 0x5E:
    case 0x6F:
    case 0x7F:
    case 0xB6:
    case 0xB7:
    case 0xBE:
    case 0xBF:
      return true;
    default:
      return false;
  }
}
bool rip_modrm(unsigned char modrm) { return (modrm & 0xC7) == 0x05; }

// The bytes that may start an instruction whose reference is predicted: most
// code bytes are none, and are passed over by one look-up.
struct MayStart {
  bool table[256] = {};
  MayStart() {
    for (unsigned op = 0; op < 256; ++op) {
      const auto byte = static_cast<unsigned char>(op);
      table[op] = byte == 0xE8 || byte == 0xE9 || byte == 0x0F || rip_opcode(byte);
    }
  }
};
const MayStart kMayStart;

// A rel32 at `field` (image address `at`): its target moved as its part of
// the image did, the instruction as its own part did.
void predict_relative(const CodeTransform& t, MovedBy& moved_by, unsigned char* field,
                      std::uint64_t at) {
  const auto rel = static_cast<std::int32_t>(load32(field));
  const std::uint64_t next = at + 4;
  const std::uint64_t target = next + static_cast<std::uint64_t>(static_cast<std::int64_t>(rel));
  if (target >= t.image_size) return;  // not a reference into the image
  const std::int64_t by = moved_by(target) - moved_by(next);
  store32(field, static_cast<std::uint32_t>(static_cast<std::int64_t>(rel) + by));
}

// Where the rel32 of an instruction starting at b[i] lies, as an offset from
// i; 0 when the opcode is none of those.
std::size_t reference_field(const unsigned char* b, std::size_t i, std::size_t size) {
  const unsigned char op = b[i];
  const std::size_t left = size - i;
  if (op == 0xE8 || op == 0xE9) return left >= 5 ? 1 : 0;  // call, jmp
  if (op == 0x0F) {
    if (left >= 6 && (b[i + 1] & 0xF0) == 0x80) return 2;  // jcc
    if (left >= 7 && rip_opcode_0f(b[i + 1]) && rip_modrm(b[i + 2])) return 3;
    return 0;
  }
  return left >= 6 && rip_opcode(op) && rip_modrm(b[i + 1]) ? 2 : 0;
}

void predict_code(const CodeTransform& t, MovedBy& moved_by, unsigned char* b, std::size_t size,
                  std::uint64_t address) {
  std::size_t i = 0;
  while (i < size) {
    if (!kMayStart.table[b[i]]) {
      ++i;
      continue;
    }
    const std::size_t field = reference_field(b, i, size);
    if (field == 0) {
      ++i;
      continue;
    }
    predict_relative(t, moved_by, b + i + field, address + i + field);
    i += field + 4;
  }
}

void predict_pointers(const CodeTransform& t, MovedBy& moved_by, unsigned char* b, std::size_t size,
                      std::uint64_t offset) {
  for (std::size_t i = static_cast<std::size_t>((8 - offset % 8) % 8); i + 8 <= size; i += 8) {
    std::uint64_t v = 0;
    std::memcpy(&v, b + i, 8);
    if (v <= t.image_base || v - t.image_base >= t.image_size) continue;
    v += static_cast<std::uint64_t>(moved_by(v - t.image_base));
    std::memcpy(b + i, &v, 8);
  }
}

void predict_image_addresses(const CodeTransform& t, MovedBy& moved_by, unsigned char* b,
                             std::size_t size, std::uint64_t offset) {
  for (std::size_t i = static_cast<std::size_t>((4 - offset % 4) % 4); i + 4 <= size; i += 4) {
    const std::uint32_t v = load32(b + i);
    if (v == 0 || v >= t.image_size) continue;
    store32(b + i, static_cast<std::uint32_t>(v + static_cast<std::uint64_t>(moved_by(v))));
  }
}

// 32-bit offsets to image addresses, each from `from(i)`: a value that
// points into the image moves by its target's move less its origin's.
template <typename From>
void predict_offsets(const CodeTransform& t, MovedBy& moved_by, unsigned char* b, std::size_t size,
                     std::uint64_t offset, From from) {
  for (std::size_t i = static_cast<std::size_t>((4 - offset % 4) % 4); i + 4 <= size; i += 4) {
    const auto v = static_cast<std::int32_t>(load32(b + i));
    const std::uint64_t origin = from(i);
    const std::uint64_t target = origin + static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    if (v == 0 || target >= t.image_size) continue;
    const std::int64_t by = moved_by(target) - moved_by(origin);
    store32(b + i, static_cast<std::uint32_t>(static_cast<std::int64_t>(v) + by));
  }
}

}  // namespace

void predict_references(const CodeTransform& transform, std::uint64_t offset, unsigned char* bytes,
                        std::size_t size) {
  const std::uint64_t end = offset + size;
  MovedBy moved_by(transform.moves);
  // The first region that ends after `offset`.
  auto r = std::upper_bound(
      transform.regions.begin(), transform.regions.end(), offset,
      [](std::uint64_t at, const CodeRegion& region) { return at < region.offset + region.size; });
  for (; r != transform.regions.end() && r->offset < end; ++r) {
    const std::uint64_t from = std::max(offset, r->offset);
    const std::uint64_t to = std::min(end, r->offset + r->size);
    if (from >= to) continue;
    unsigned char* b = bytes + (from - offset);
    const auto n = static_cast<std::size_t>(to - from);
    const std::uint64_t address = r->address + (from - r->offset);
    switch (r->kind) {
      case RegionKind::kCode:
        predict_code(transform, moved_by, b, n, address);
        break;
      case RegionKind::kPointers:
        predict_pointers(transform, moved_by, b, n, from);
        break;
      case RegionKind::kImageAddresses:
        predict_image_addresses(transform, moved_by, b, n, from);
        break;
      case RegionKind::kRelative:
        predict_offsets(transform, moved_by, b, n, from,
                        [&](std::size_t i) { return address + i; });
        break;
      case RegionKind::kFromRegion:
        predict_offsets(transform, moved_by, b, n, from, [&](std::size_t) { return r->address; });
        break;
    }
  }
}

}  // namespace bm
