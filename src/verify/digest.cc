#include "verify/digest.h"

#include <memory>

#include "crypto/crypto.h"

namespace bm {

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

Result<std::string> archive_sha256_hex(Platform& os, const Path& archive_path) {
  Result<std::unique_ptr<File>> file = os.open_read(archive_path);
  if (!file.ok()) return file.error_value();
  // One buffer for the whole file keeps memory flat on multi-gigabyte archives.
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kDigestReadBufferSize);
  Sha256 hash;
  for (;;) {
    Result<std::size_t> got = file.value()->read(buffer.get(), kDigestReadBufferSize);
    if (!got.ok()) return got.error_value();
    if (got.value() == 0) break;
    hash.update(buffer.get(), got.value());
  }
  file.value().reset();  // closed before anything else happens
  Result<Sha256Digest> digest = hash.finish();
  if (!digest.ok()) return digest.error_value();
  return lower_hex(digest.value());
}

Status verify_archive_digest(Platform& os, Log* log, const Path& archive_path,
                             const std::string& sha256) {
  Result<std::string> actual = archive_sha256_hex(os, archive_path);
  if (!actual.ok()) {
    return with_context("sha256 read failed for " + archive_path.text() + ": ",
                        actual.error_value());
  }
  if (actual.value() != sha256) {
    return Error{"sha256 mismatch: expected " + sha256 + " got " + actual.value()};
  }
  log_line(log, "  sha256:      OK");
  return success();
}

}  // namespace bm
