/*
 * Gathers small writes in a caller-supplied buffer and passes them to the wrapped file when the
 * buffer fills. Reads, seeks, size queries and close flush first, so the wrapped file has every
 * accepted byte before it answers.
 */
#include "base/write_behind.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace bm {

WriteBehindFile::WriteBehindFile(std::unique_ptr<File> file, std::span<unsigned char> buffer)
    : file_(std::move(file)), buffer_(buffer) {}

Status WriteBehindFile::flush() {
  if (used_ == 0) return success();
  // The buffer counts as written either way: after a failed write the caller
  // stops, and nothing is written twice.
  const std::size_t size = std::exchange(used_, 0);
  return write_all(*file_, buffer_.data(), size);
}

Result<std::size_t> WriteBehindFile::write(const void* data, std::size_t size) {
  if (used_ == 0 && size >= buffer_.size()) return file_->write(data, size);
  // Takes only what fits, so callers must loop on the returned count: with 7 of 10 bytes used, a
  // 5-byte piece returns 3. flush() empties the buffer even on failure, so room remains for the
  // next call.
  const std::size_t n = std::min(size, buffer_.size() - used_);
  std::memcpy(buffer_.data() + used_, data, n);
  used_ += n;
  if (used_ == buffer_.size()) {
    Status flushed = flush();
    if (!flushed.ok()) return flushed.error_value();
  }
  return n;
}

Result<std::size_t> WriteBehindFile::read(void* buffer, std::size_t size) {
  Status flushed = flush();
  if (!flushed.ok()) return flushed.error_value();
  return file_->read(buffer, size);
}

Status WriteBehindFile::seek(std::uint64_t offset) {
  Status flushed = flush();
  if (!flushed.ok()) return flushed;
  return file_->seek(offset);
}

Result<std::uint64_t> WriteBehindFile::size() {
  Status flushed = flush();
  if (!flushed.ok()) return flushed.error_value();
  return file_->size();
}

Status WriteBehindFile::close() {
  if (!file_) return success();
  Status flushed = flush();
  file_.reset();
  return flushed;
}

}  // namespace bm
