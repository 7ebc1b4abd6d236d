// A reader for single-disk ZIP archives (ZIP64 included) with stored and
// deflated entries, over an open File. The inflating and the CRC-32 are
// those of zip/inflate.h.
//
// Opening reads the whole central directory and checks every entry's local
// header, so a damaged directory is refused before anything is extracted.
// An end record whose central directory cannot be read in full is taken for a
// false one (the signature bytes can occur inside entry data or a comment),
// and the search goes on in the part of the file before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "zip/inflate.h"

namespace bm {

// The reader's error kinds. Each renders with a fixed text (see zip_error).
enum class ZipErrorKind {
  kIo,                  // "i/o error: {detail}"
  kInvalidArchive,      // "invalid Zip archive: {detail}"
  kUnsupportedArchive,  // "unsupported Zip archive: {detail}"
  kFileNotFound,        // "specified file not found in archive"
  kWrongPassword,       // "The password provided is incorrect"
};

Error zip_error(ZipErrorKind kind, std::string_view detail = {});

// Errors that an entry's data stream gives besides the archive file's own
// read errors.
inline constexpr char kInvalidChecksum[] = "Invalid checksum";
inline constexpr char kCorruptDeflate[] = "corrupt deflate stream";

// One entry's metadata, from its central directory record.
struct ZipEntry {
  std::string name;  // decoded: UTF-8 under flag bit 11, else code page 437
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t data_start = 0;  // from the local header's own name and extra lengths
  bool has_aes_extra = false;
  // The rwx permission bits, when the entry was made on a Unix host.
  std::optional<std::uint32_t> unix_mode;
};

// The uncompressed data of one entry. It owns the archive file's position
// while it is read: read one entry at a time.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  const ZipEntry& entry() const { return *entry_; }

  // Up to `size` bytes of uncompressed data; 0 at the end of the data, and
  // that read fails with kInvalidChecksum when the CRC-32 of everything
  // delivered differs from the recorded one. An interrupted file read fails
  // with ErrorKind::kInterrupted and may be repeated.
  Result<std::size_t> read(void* buffer, std::size_t size);

 private:
  friend class ZipReader;
  struct State;
  ZipEntryReader(File& file, const ZipEntry& entry, std::unique_ptr<State> state);

  Result<std::size_t> read_stored(unsigned char* out, std::size_t size);
  Result<std::size_t> read_deflated(unsigned char* out, std::size_t size);
  Status fill_input();
  Result<std::size_t> finish();

  File* file_;
  const ZipEntry* entry_;
  std::unique_ptr<State> state_;
};

class ZipReader {
 public:
  // Finds the end record, reads the central directory and checks every local
  // header. Errors are rendered reader errors ("invalid Zip archive: ...").
  // `file` must outlive the reader.
  static Result<ZipReader> open(File& file);

  // The number of distinct entry names.
  std::size_t size() const { return entries_.size(); }
  const ZipEntry& info(std::size_t index) const { return entries_[index]; }

  // Entry `index` in central-directory order, ready to read. Refuses, in this
  // order: encryption, a failed seek to its data, a method other than stored
  // or deflate, and an AES extra field.
  Result<ZipEntryReader> entry(std::size_t index);

 private:
  ZipReader(File& file, std::vector<ZipEntry> entries)
      : file_(&file), entries_(std::move(entries)) {}

  File* file_;
  std::vector<ZipEntry> entries_;
  std::vector<unsigned char> read_ahead_;  // shared by the entries, read one at a time
  std::unique_ptr<Inflater> inflater_;     // likewise, made for the first deflated entry
};

}  // namespace bm
