/*
 * Streams a file through SHA-256 and holds the result against the digest text the caller expects.
 * open_verified_archive carries the check: it opens, stamps, hashes and compares in that order,
 * and hands on the still-open file only when the texts match. verify_archive_digest runs the same
 * check and keeps just the outcome.
 */
#include "verify/digest.h"

#include <memory>
#include <utility>

#include "crypto/crypto.h"

namespace bm {

Result<std::string> file_sha256_hex(File& file) {
  // One buffer for the whole file keeps memory flat on multi-gigabyte archives.
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kDigestReadBufferSize);
  Sha256 hash;
  for (;;) {
    Result<std::size_t> got = file.read(buffer.get(), kDigestReadBufferSize);
    if (!got.ok()) return got.error_value();
    if (got.value() == 0) break;
    // Only the bytes this read gave are hashed: the buffer starts uninitialised, and after a short
    // read its tail still holds older data.
    hash.update(buffer.get(), got.value());
  }
  Result<Sha256Digest> digest = hash.finish();
  if (!digest.ok()) return digest.error_value();
  return lower_hex(digest.value());
}

Result<std::string> archive_sha256_hex(Platform& os, const Path& archive_path) {
  Result<std::unique_ptr<File>> file = os.open_read(archive_path);
  if (!file.ok()) return file.error_value();
  return file_sha256_hex(*file.value());
}

Result<VerifiedArchive> open_verified_archive(Platform& os, Log* log, const Path& archive_path,
                                              const std::string& sha256) {
  const auto read_failed = [&](const Error& e) {
    return with_context("sha256 read failed for " + archive_path.text() + ": ", e);
  };
  Result<std::unique_ptr<File>> file = os.open_read_locked(archive_path);
  if (!file.ok()) return read_failed(file.error_value());
  // Taken before the first byte is read: any write after it shows.
  Result<FileStamp> stamp = file.value()->stamp();
  if (!stamp.ok()) return read_failed(stamp.error_value());
  Result<std::string> actual = file_sha256_hex(*file.value());
  if (!actual.ok()) return read_failed(actual.error_value());
  if (actual.value() != sha256) {
    return Error{"sha256 mismatch: expected " + sha256 + " got " + actual.value()};
  }
  log_line(log, "  sha256:      OK");
  // The digest has read the file to its end, so its position is there, not at the start, when the
  // caller receives it.
  return VerifiedArchive{archive_path, std::move(file.value()), stamp.value()};
}

Status verify_archive_digest(Platform& os, Log* log, const Path& archive_path,
                             const std::string& sha256) {
  // The result owns the open file, so returning from here closes it.
  Result<VerifiedArchive> archive = open_verified_archive(os, log, archive_path, sha256);
  if (!archive.ok()) return archive.error_value();
  return success();
}

}  // namespace bm
