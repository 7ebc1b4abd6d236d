// A reader for single-disk ZIP archives (ZIP64 included) with stored and
// deflated entries, over an open File. The inflating and the CRC-32 are
// those of zip/inflate.h.
//
// Opening reads the whole central directory and checks every entry's local
// header, so a damaged directory is refused before anything is extracted.
// The directory is kept compact (fixed fields in one array, names in one
// block): games ship a hundred thousand files and more.
// An end record whose central directory cannot be read in full is taken for a
// false one (the signature bytes can occur inside entry data or a comment),
// and the search goes on in the part of the file before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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
  // Made on a Unix host as a symbolic link. The updater extracts such an
  // entry as a regular file holding the link's target; the publisher's
  // checks refuse it.
  bool unix_symlink = false;
};

// The central directory as the reader keeps it: 48 bytes per entry and its
// name's bytes. Both grow in blocks, never by reallocation, so reading a
// directory of 100,000 entries never holds a second copy of it.
struct ZipDirectory {
  struct Entry {
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t data_start = 0;
    std::uint32_t name_block = 0;  // in `names`
    std::uint32_t name_start = 0;
    std::uint32_t name_size = 0;
    std::uint32_t crc32 = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t unix_mode = 0;  // the rwx bits, with kHasUnixMode when there are any
    bool has_aes_extra = false;
    bool unix_symlink = false;
  };
  static constexpr std::uint16_t kHasUnixMode = 0x8000;

  std::deque<Entry> entries;
  std::vector<std::string> names;

  std::string_view name(const Entry& e) const {
    return std::string_view(names[e.name_block]).substr(e.name_start, e.name_size);
  }
  // Keeps `name` for `e`.
  void add_name(Entry& e, std::string_view name);
  ZipEntry expand(const Entry& e) const;
};

// The uncompressed data of one entry. It owns the archive file's position
// while it is read: read one entry at a time.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  const ZipEntry& entry() const { return entry_; }

  // Up to `size` bytes of uncompressed data; 0 at the end of the data, and
  // that read fails with kInvalidChecksum when the CRC-32 of everything
  // delivered differs from the recorded one. An interrupted file read fails
  // with ErrorKind::kInterrupted and may be repeated.
  Result<std::size_t> read(void* buffer, std::size_t size);

 private:
  friend class ZipReader;
  struct State;
  ZipEntryReader(File& file, ZipEntry entry, std::unique_ptr<State> state);

  Result<std::size_t> read_stored(unsigned char* out, std::size_t size);
  Result<std::size_t> read_deflated(unsigned char* out, std::size_t size);
  Status fill_input();
  Result<std::size_t> finish();

  File* file_;
  ZipEntry entry_;
  std::unique_ptr<State> state_;
};

// An entry's data as a File, for what reads a File once from its start to
// its end (a rebuild reads a delta so, a digest a file). It is neither
// written nor sought.
class ZipEntryFile final : public File {
 public:
  explicit ZipEntryFile(ZipEntryReader& entry) : entry_(entry) {}
  Result<std::size_t> read(void* buffer, std::size_t size) override {
    return entry_.read(buffer, size);
  }
  Result<std::size_t> write(const void*, std::size_t) override {
    return Error{"an archive entry is read only"};
  }
  Status seek(std::uint64_t) override { return Error{"an archive entry is read in order"}; }
  Result<std::uint64_t> size() override { return entry_.entry().uncompressed_size; }

 private:
  ZipEntryReader& entry_;
};

class ZipReader {
 public:
  // Finds the end record, reads the central directory and checks every local
  // header. Errors are rendered reader errors ("invalid Zip archive: ...").
  // `file` must outlive the reader.
  static Result<ZipReader> open(File& file);

  // The number of distinct entry names.
  std::size_t size() const { return dir_.entries.size(); }
  ZipEntry info(std::size_t index) const;

  // Entry `index` in central-directory order, ready to read. Refuses, in this
  // order: encryption, a failed seek to its data, a method other than stored
  // or deflate, and an AES extra field.
  Result<ZipEntryReader> entry(std::size_t index);

 private:
  ZipReader(File& file, ZipDirectory directory) : file_(&file), dir_(std::move(directory)) {}

  File* file_;
  ZipDirectory dir_;
  std::vector<unsigned char> read_ahead_;  // shared by the entries, read one at a time
  std::unique_ptr<Inflater> inflater_;     // likewise, made for the first deflated entry
};

}  // namespace bm
