#include "publish/proven_source.h"

#include <utility>
#include <vector>

#include "base/text.h"

namespace bm::publish {

ProvenSource::ProvenSource(std::unique_ptr<File> file, const FileSum& sum, std::string name)
    : file_(std::move(file)), sum_(sum), name_(std::move(name)) {}

Result<std::size_t> ProvenSource::read(void* buffer, std::size_t size) {
  Result<std::size_t> n = read_at(position_, buffer, size);
  if (n.ok()) position_ += n.value();
  return n;
}

Result<std::size_t> ProvenSource::write(const void*, std::size_t) {
  return Error{"a delta's source is read only"};
}

Status ProvenSource::seek(std::uint64_t offset) {
  position_ = offset;
  return success();
}

Result<std::size_t> ProvenSource::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
  Result<std::size_t> n = file_->read_at(offset, buffer, size);
  if (!n.ok()) return n;
  Status followed = follow(offset, buffer, n.value());
  if (!followed.ok()) return followed.error_value();
  return n;
}

Status ProvenSource::follow(std::uint64_t offset, const void* data, std::size_t n) {
  if (offset == 0) {
    pass_.emplace();
    hashed_ = 0;
  }
  // A read elsewhere, or one that asked for bytes after the file's end and
  // got none, breaks the pass: another from the start may prove it.
  if (!pass_ || offset != hashed_ || (n == 0 && hashed_ < sum_.size)) {
    pass_.reset();
    return success();
  }
  pass_->update(data, n);
  hashed_ += n;
  if (hashed_ < sum_.size) return success();
  Result<Sha256Digest> digest = pass_->finish();
  pass_.reset();
  if (!digest.ok()) return digest.error_value();
  const FileSum read{hashed_, digest.value()};
  if (read != sum_) return changed(read);
  proved_ = true;
  return success();
}

Status ProvenSource::prove() {
  std::vector<char> buffer(std::size_t{1} << 20);
  pass_.emplace();
  hashed_ = 0;
  for (;;) {
    Result<std::size_t> n = file_->read_at(hashed_, buffer.data(), buffer.size());
    if (!n.ok() && n.error_kind() == ErrorKind::kInterrupted) continue;
    if (!n.ok()) return n.error_value();
    if (n.value() == 0) break;
    if (hashed_ + n.value() > sum_.size) {
      // Longer than recorded: the size alone tells.
      return changed(FileSum{hashed_ + n.value(), {}});
    }
    Status followed = follow(hashed_, buffer.data(), n.value());
    if (!followed.ok()) return followed;
    if (proved_) return success();
  }
  // Shorter than recorded (or recorded empty).
  Result<Sha256Digest> digest = pass_->finish();
  pass_.reset();
  if (!digest.ok()) return digest.error_value();
  const FileSum read{hashed_, digest.value()};
  if (read != sum_) return changed(read);
  proved_ = true;
  return success();
}

Error ProvenSource::changed(const FileSum& read) const {
  std::string what = std::to_string(read.size) + " bytes";
  if (read.size <= sum_.size) what += ", SHA-256 " + lower_hex(read.sha256);
  return Error{name_ + " changed while packing: read " + what + " where its install marker lists " +
               std::to_string(sum_.size) + " bytes, SHA-256 " + lower_hex(sum_.sha256)};
}

}  // namespace bm::publish
