// Update records written by hand, for the tests of the record's reader.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <string>

namespace bm::test {

// The end line the writer puts under `body`: the CRC-32 of the body in hex,
// taken by zlib rather than by the updater's own code.
inline std::string sealed(const std::string& body) {
  char sum[16];
  std::snprintf(
      sum, sizeof sum, "%lx",
      ::crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  return body + "end " + sum + "\n";
}

}  // namespace bm::test
