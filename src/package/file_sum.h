// A file's size and SHA-256: what a format 2 marker records of each file, and
// what the updater and the publisher check a file by.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/file.h"
#include "base/result.h"
#include "crypto/crypto.h"

namespace bm {

struct FileSum {
  std::uint64_t size = 0;
  Sha256Digest sha256{};
  friend bool operator==(const FileSum&, const FileSum&) = default;
};

// Each piece that sum_of reads, to keep or to copy; a failure stops the read.
using ReadPiece = std::function<Status(std::string_view piece)>;

// The sum of what `in` holds from its position to its end, read through
// `buffer` (its size is the most read at once), each piece handed to `also`
// too when given. An interrupted read is repeated. Errors are the read's,
// `also`'s or the digest's, as they came.
Result<FileSum> sum_of(File& in, std::span<char> buffer, const ReadPiece& also = nullptr);

}  // namespace bm
