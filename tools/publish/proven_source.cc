/*
 * Reads by the caller end in read_at, which hands the bytes the inner file gave to follow, for one
 * digest of the whole file, and after track_blocks also to track, for a digest per block. prove
 * runs the same steps over the file from its start without moving the read position. To compare
 * two sources, both must be tracking before they read; the result of blocks on one is then given
 * to same_blocks on the other. Reads change this state without a lock, so calls on one object must
 * not overlap.
 */
#include "publish/proven_source.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/text.h"

namespace bm::publish {

ProvenSource::ProvenSource(std::unique_ptr<File> file, const FileSum& sum, std::string name)
    : file_(std::move(file)), sum_(sum), name_(std::move(name)) {}

// The position moves only on success, so after an error it still points at the bytes not
// delivered.
Result<std::size_t> ProvenSource::read(void* buffer, std::size_t size) {
  Result<std::size_t> n = read_at(position_, buffer, size);
  if (n.ok()) position_ += n.value();
  return n;
}

Result<std::size_t> ProvenSource::write(const void*, std::size_t) {
  return Error{"a delta's source is read only"};
}

// A seek alone breaks no pass: follow looks only at the offset of the next read.
Status ProvenSource::seek(std::uint64_t offset) {
  position_ = offset;
  return success();
}

Result<std::size_t> ProvenSource::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
  Result<std::size_t> n = file_->read_at(offset, buffer, size);
  if (!n.ok()) return n;
  Status followed = follow(offset, buffer, n.value());
  if (followed.ok() && tracking_) {
    followed = track(offset, static_cast<const unsigned char*>(buffer), n.value());
  }
  if (!followed.ok()) return followed.error_value();
  return n;
}

Status ProvenSource::track(std::uint64_t offset, const unsigned char* data, std::size_t n) {
  if (n == 0) return success();
  // hash_block depends on this check: past the recorded end its loop would find nothing to take
  // and never finish.
  if (offset + n > sum_.size) return changed(FileSum{offset + n, {}});
  if (!block_ || offset != block_at_) {
    // The old block must be closed before its offsets are overwritten, or a block that was touched
    // would be missing from blocks_.
    Status finished = finish_block();
    // For a read at 1,500,000 the block starts at 1,048,576, and the 451,424 bytes between are
    // read first.
    if (!finished.ok()) return finished;
    // The block's bytes before the read, read here for its digest.
    block_start_ = offset - offset % kProofBlock;
    block_at_ = block_start_;
    block_.emplace();
    std::vector<unsigned char> before(static_cast<std::size_t>(offset - block_start_));
    for (std::size_t got = 0; got < before.size();) {
      Result<std::size_t> r =
          file_->read_at(block_at_ + got, before.data() + got, before.size() - got);
      if (!r.ok() && r.error_kind() == ErrorKind::kInterrupted) continue;
      if (!r.ok()) return r.error_value();
      if (r.value() == 0) return changed(FileSum{block_at_ + got, {}});
      got += r.value();
    }
    Status hashed = hash_block(before.data(), before.size());
    if (!hashed.ok()) return hashed;
  }
  return hash_block(data, n);
}

// Feeds the open block from `block_at_` on, closing each block it fills.
Status ProvenSource::hash_block(const unsigned char* data, std::size_t n) {
  while (n > 0) {
    // In a file of 2,500,000 bytes, block 2 runs from 2,097,152 to 2,500,000, so it closes after
    // 402,848 bytes.
    const std::uint64_t end = std::min(block_start_ + kProofBlock, sum_.size);
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, end - block_at_));
    block_->update(data, take);
    block_at_ += take;
    data += take;
    n -= take;
    if (block_at_ < end) continue;
    Result<Sha256Digest> digest = block_->finish();
    block_.reset();
    if (!digest.ok()) return digest.error_value();
    blocks_[block_start_ / kProofBlock] = digest.value();
    // A new block is opened only for bytes in hand; otherwise block_ stays empty and the next read
    // opens its own.
    if (n > 0) {
      block_start_ = end;
      block_.emplace();
    }
  }
  return success();
}

Status ProvenSource::finish_block() {
  if (!block_) return success();
  const std::uint64_t end = std::min(block_start_ + kProofBlock, sum_.size);
  std::vector<unsigned char> rest(static_cast<std::size_t>(end - block_at_));
  for (std::size_t got = 0; got < rest.size();) {
    Result<std::size_t> r = file_->read_at(block_at_ + got, rest.data() + got, rest.size() - got);
    if (!r.ok() && r.error_kind() == ErrorKind::kInterrupted) continue;
    if (!r.ok()) return r.error_value();
    if (r.value() == 0) return changed(FileSum{block_at_ + got, {}});
    got += r.value();
  }
  // This reaches the block's end, so hash_block records the digest and leaves no block open.
  return hash_block(rest.data(), rest.size());
}

Result<BlockDigests> ProvenSource::blocks() {
  Status finished = finish_block();
  if (!finished.ok()) return finished.error_value();
  return blocks_;
}

Status ProvenSource::same_blocks(const BlockDigests& read) {
  for (const auto& [block, digest] : read) {
    // Only the blocks in `read` are looked up; further blocks of this source do not matter.
    const auto own = blocks_.find(block);
    if (own == blocks_.end() || own->second != digest) {
      return Error{name_ + " changed while packing: its bytes from " +
                   std::to_string(block * kProofBlock) +
                   " on, as a delta read them, are not the file its install marker lists (" +
                   std::to_string(sum_.size) + " bytes, SHA-256 " + lower_hex(sum_.sha256) + ")"};
    }
  }
  return success();
}

Status ProvenSource::follow(std::uint64_t offset, const void* data, std::size_t n) {
  // A read at 0 starts over even in mid-pass. For a file recorded as empty, a read of no bytes at
  // 0 completes the pass.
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
  // Needed for an empty file: the loop then ends before follow has opened a pass, and the digest
  // below is taken from this one.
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
    const std::uint64_t at = hashed_;
    const auto* data = reinterpret_cast<const unsigned char*>(buffer.data());
    Status followed = tracking_ ? track(at, data, n.value()) : success();
    if (followed.ok()) followed = follow(at, data, n.value());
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
  // Callers that find too many bytes pass an empty digest, so only the size is reported then.
  if (read.size <= sum_.size) what += ", SHA-256 " + lower_hex(read.sha256);
  return Error{name_ + " changed while packing: read " + what + " where its install marker lists " +
               std::to_string(sum_.size) + " bytes, SHA-256 " + lower_hex(sum_.sha256)};
}

}  // namespace bm::publish
