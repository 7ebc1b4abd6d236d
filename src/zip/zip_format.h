// The ZIP records' signatures (PKWARE's application note, section 4.3), for
// the reader and for the publisher's writer alike.
#pragma once

#include <cstdint>

namespace bm {

inline constexpr std::uint32_t kZipLocalSignature = 0x04034b50;
inline constexpr std::uint32_t kZipCentralSignature = 0x02014b50;
inline constexpr std::uint32_t kZipEndSignature = 0x06054b50;
inline constexpr std::uint32_t kZipEnd64Signature = 0x06064b50;
inline constexpr std::uint32_t kZipLocatorSignature = 0x07064b50;

}  // namespace bm
