// The signature's hex text comes from the command line as the game wrote it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "verify/signature.h"

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte as the character of the same number, in UTF-8.
std::string latin1(unsigned char b) {
  if (b < 0x80) return std::string(1, static_cast<char>(b));
  return {static_cast<char>(0xC0 | b >> 6), static_cast<char>(0x80 | (b & 0x3F))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bm::Result<std::vector<std::uint8_t>> decoded = bm::decode_signature_hex(text);

  // Odd length is reported first, whatever the characters.
  if (size % 2 != 0) {
    if (decoded.ok() || decoded.error() != "odd hex length " + std::to_string(size)) {
      __builtin_trap();
    }
    return 0;
  }
  // Otherwise the first byte that is not a digit, in text order, is named.
  for (char c : text) {
    if (digit_value(c) >= 0) continue;
    if (decoded.ok() ||
        decoded.error() != "invalid hex character: " + latin1(static_cast<unsigned char>(c))) {
      __builtin_trap();
    }
    return 0;
  }
  if (!decoded.ok()) __builtin_trap();

  // Half the size, and written back in lower case it is the input in lower case.
  const std::vector<std::uint8_t>& bytes = decoded.value();
  if (bytes.size() * 2 != size) __builtin_trap();
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (std::size_t j = 0; j < 2; ++j) {
      char c = text[2 * i + j];
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      if (kDigits[j == 0 ? bytes[i] >> 4 : bytes[i] & 0xF] != c) __builtin_trap();
    }
  }
  return 0;
}
