// A delta's source as the encoder reads it, proved to be the file the delta
// names while it is read: each pass that reads it from its start to its end
// is hashed as it goes, and the read that ends one fails when the bytes read
// are not the size and SHA-256 recorded for the file (the base's install
// marker for a base file, the new one for a file of the new build). So a
// source rewritten after it was planned fails the pack, not the player's
// update.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/file.h"
#include "crypto/crypto.h"
#include "package/file_sum.h"

namespace bm::publish {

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

 private:
  // Hashes what a read at `offset` gave when it carries the current pass on.
  Status follow(std::uint64_t offset, const void* data, std::size_t n);
  Error changed(const FileSum& read) const;

  std::unique_ptr<File> file_;
  FileSum sum_;
  std::string name_;
  std::uint64_t position_ = 0;
  std::optional<Sha256> pass_;  // the pass from the start, while unbroken
  std::uint64_t hashed_ = 0;    // its bytes so far
  bool proved_ = false;
};

}  // namespace bm::publish
