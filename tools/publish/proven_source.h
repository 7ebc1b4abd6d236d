// A delta's source as the encoder reads it, proved to be the file the delta
// names while it is read: each pass that reads it from its start to its end
// is hashed as it goes, and the read that ends one fails when the bytes read
// are not the size and SHA-256 recorded for the file (the base's install
// marker for a base file, the new one for a file of the new build). So a
// source rewritten after it was planned fails the pack, not the player's
// update.
//
// A source read in windows, none from its start to its end, is proved by
// its blocks instead: each block of kProofBlock bytes that a read touches
// is hashed (the rest of the block read for it), and the blocks are held
// against those of a pass of its own, which proves the file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "crypto/crypto.h"
#include "package/file_sum.h"

namespace bm::publish {

inline constexpr std::uint64_t kProofBlock = std::uint64_t{1} << 20;

// Digests of a file's blocks of kProofBlock bytes (the last one shorter),
// by block number.
using BlockDigests = std::map<std::uint64_t, Sha256Digest>;

class ProvenSource final : public File {
 public:
  // `name` names the file in errors ("base file data/a.pak").
  ProvenSource(std::unique_ptr<File> file, const FileSum& sum, std::string name);

  Result<std::size_t> read(void* buffer, std::size_t size) override;
  Result<std::size_t> write(const void* data, std::size_t size) override;
  Status seek(std::uint64_t offset) override;
  Result<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size) override;
  // The recorded size: the encoder takes the source to be that long.
  Result<std::uint64_t> size() override { return sum_.size; }

  // Whether a pass has read the whole file and found it the recorded one.
  bool proved() const { return proved_; }
  // A pass of its own, for a source whose reads made none (a large one read
  // in windows): fails as a read would.
  Status prove();

  // From now on each read also hashes the blocks it touches.
  void track_blocks() { tracking_ = true; }
  // Every block the reads touched, the last one finished first.
  Result<BlockDigests> blocks();
  // Fails unless `read`, blocks a delta's reads hashed, are those of the
  // blocks this source's reads hashed (a pass of its own, say).
  Status same_blocks(const BlockDigests& read);

 private:
  // Hashes what a read at `offset` gave when it carries the current pass on.
  Status follow(std::uint64_t offset, const void* data, std::size_t n);
  // The same for the blocks the read touches.
  Status track(std::uint64_t offset, const unsigned char* data, std::size_t n);
  // Hashes the open block's bytes from `block_at_` to its end, read here.
  Status finish_block();
  Status hash_block(const unsigned char* data, std::size_t n);
  Error changed(const FileSum& read) const;

  std::unique_ptr<File> file_;
  FileSum sum_;
  std::string name_;
  std::uint64_t position_ = 0;
  std::optional<Sha256> pass_;  // the pass from the start, while unbroken
  std::uint64_t hashed_ = 0;    // its bytes so far
  bool proved_ = false;

  bool tracking_ = false;
  std::optional<Sha256> block_;  // the block being hashed
  std::uint64_t block_start_ = 0;
  std::uint64_t block_at_ = 0;  // where its hash has come to
  BlockDigests blocks_;
};

}  // namespace bm::publish
