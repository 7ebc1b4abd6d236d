/*
 * Supplies the fallbacks of an open file, the loops that turn single read and write calls into
 * whole transfers, and two files held in memory. The loops start at the file's current position
 * and retry interrupted calls.
 */
#include "base/file.h"

#include <algorithm>

namespace bm {

Result<FileStamp> File::stamp() {
  Result<std::uint64_t> bytes = size();
  if (!bytes.ok()) return bytes.error_value();
  return FileStamp{bytes.value(), 0};
}

Result<std::size_t> File::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
  Status sought = seek(offset);
  if (!sought.ok()) return sought.error_value();
  return read(buffer, size);
}

Result<std::size_t> read_up_to(File& file, void* buffer, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    Result<std::size_t> n = file.read(p + got, size - got);
    // An interrupted call leaves got as it was, so the same range is asked for again; any other
    // error gives up the count read so far.
    if (!n.ok() && n.error_kind() == ErrorKind::kInterrupted) continue;
    if (!n.ok()) return n.error_value();
    if (n.value() == 0) break;
    got += n.value();
  }
  return got;
}

Status write_all(File& file, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    Result<std::size_t> n = file.write(p, size);
    if (!n.ok()) {
      if (n.error_kind() == ErrorKind::kInterrupted) continue;
      return n.error_value();
    }
    // Accepting nothing leaves size unchanged, so without this the loop might never end.
    if (n.value() == 0) return Error{"failed to write whole buffer"};
    p += n.value();
    size -= n.value();
  }
  return success();
}

Result<std::size_t> BytesReader::read(void* buffer, std::size_t size) {
  // The seek below clamps at_ to the size, so this cannot wrap: with 10 bytes and at_ at 8, asking
  // for 5 gives 2, then 0.
  const std::size_t n = std::min(size, bytes_.size() - at_);
  std::copy_n(bytes_.data() + at_, n, static_cast<char*>(buffer));
  at_ += n;
  return n;
}

Result<std::size_t> BytesReader::write(const void*, std::size_t) {
  return Error{"bytes in memory cannot be written"};
}

Status BytesReader::seek(std::uint64_t offset) {
  at_ = static_cast<std::size_t>(std::min<std::uint64_t>(offset, bytes_.size()));
  return success();
}

Result<std::size_t> BytesWriter::read(void*, std::size_t) {
  return Error{"a file being collected is not read"};
}

Result<std::size_t> BytesWriter::write(const void* data, std::size_t size) {
  bytes_.append(static_cast<const char*>(data), size);
  return size;
}

Status BytesWriter::seek(std::uint64_t offset) {
  // After 5 collected bytes only seek(5) succeeds, since write can only append.
  if (offset != bytes_.size()) return Error{"a file being collected is written in order"};
  return success();
}

}  // namespace bm
