// IBM code page 437, the encoding of ZIP entry names that are not flagged as
// UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace bm {

// Every byte maps to one character (0x00-0x7F as ASCII), so this never fails.
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace bm
