// The archive digest check: the archive must have the SHA-256 that the signed
// manifest names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "platform/platform.h"

namespace bm {

// The size of the one read buffer a digest uses, whatever the file's size.
inline constexpr std::size_t kDigestReadBufferSize = 65536;

// The SHA-256 of the whole file as 64 lower-case hex digits. Reads with one
// buffer until a read returns 0 bytes; an error is the OS error of the failed
// open or read, without context. Reads are not retried.
Result<std::string> archive_sha256_hex(Platform& os, const Path& archive_path);

// The SHA-256 of an open file from its current position to its end, in the
// form of archive_sha256_hex.
Result<std::string> file_sha256_hex(File& file);

// The archive as the digest check read it, held open for the extraction so
// that both read one file: a file renamed over the name later is never read.
struct VerifiedArchive {
  Path path;                   // as on the command line, for messages
  std::unique_ptr<File> file;  // opened with Platform::open_read_locked (platform.h)
  FileStamp stamp;             // when opened, before the digest was read
};

// Opens the archive once, without write sharing, and checks its digest as
// verify_archive_digest does (same texts, same log line); gives the open
// archive on success.
Result<VerifiedArchive> open_verified_archive(Platform& os, Log* log, const Path& archive_path,
                                              const std::string& sha256);

// Succeeds and logs "  sha256:      OK" when the archive's digest text equals
// `sha256` exactly: no trimming and no case folding here. Errors:
// "sha256 read failed for {path}: {os error}" and
// "sha256 mismatch: expected {sha256} got {digest text}". Closes the archive.
Status verify_archive_digest(Platform& os, Log* log, const Path& archive_path,
                             const std::string& sha256);

}  // namespace bm
