// Writes a ZIP archive (stored and deflated entries, ZIP64 where a value
// needs it) to a seekable file, one entry at a time. The bytes depend only on
// the names, modes, contents and compression level given: every entry carries
// the same DOS time (1980-01-01 00:00), no host extra fields, UTF-8 names
// (flag bit 11) and "made by Unix" with the given permission bits, so a POSIX
// extractor keeps the executable bit.
//
// Entry data is streamed in fixed chunks, whatever the file sizes. Each entry
// is deflated as it is read; when the deflated form is not smaller than the
// data, the entry is written again stored, over the same place.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace bm::publish {

// The largest values the classic 32-bit and 16-bit fields take; anything above
// goes to the ZIP64 fields. Tests lower them to exercise ZIP64 without writing
// gigabytes.
struct ZipLimits {
  std::uint64_t max_field32 = 0xFFFFFFFEu;
  std::uint64_t max_field16 = 0xFFFEu;
};

// Called with the number of input bytes consumed since the last call.
using ProgressFn = std::function<void(std::uint64_t bytes)>;

// The data add_file writes for a deflated entry of the `size` bytes of `in`
// (read from its start) at `level`, deflated apart into `out` on any thread:
// the bytes read (other than `size` when the file changed; reading stops
// past it), their CRC-32 and the deflated length.
struct DeflatedData {
  std::uint64_t read = 0;
  std::uint32_t crc = 0;
  std::uint64_t packed = 0;
};
Result<DeflatedData> deflate_file(File& in, std::uint64_t size, int level, File& out);

class ZipWriter {
 public:
  // `level` is the deflate level 0 to 9; 0 stores every entry.
  ZipWriter(File& out, int level, ZipLimits limits = {});
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds a file entry whose data are the `size` bytes of `in` from its start.
  // Fails with "{name} changed while packing" when `in` holds a different
  // number of bytes, or different bytes when it is read a second time.
  Status add_file(const std::string& name, std::uint32_t unix_mode, File& in, std::uint64_t size,
                  const ProgressFn& progress = nullptr);
  Status add_bytes(const std::string& name, std::uint32_t unix_mode, std::string_view data);
  // A deflated entry of `size` bytes with CRC-32 `crc`, whose data are the
  // `packed` bytes of `deflated` from its start, as deflate_file made them.
  Status add_deflated(const std::string& name, std::uint32_t unix_mode, std::uint64_t size,
                      std::uint32_t crc, File& deflated, std::uint64_t packed);

  // An entry whose data the caller makes, in pieces: begin_entry, then
  // add_entry_data with the data in `method`'s form (0 stored, 8 deflated),
  // then end_entry with the CRC-32 of the `size` bytes they hold. A deflated
  // entry that came out no smaller than `size` is stored instead by
  // store_entry_again, from `in` (read from its start, and checked against
  // the CRC), before end_entry.
  Status begin_entry(const std::string& name, std::uint32_t unix_mode, std::uint64_t size,
                     std::uint16_t method);
  Status add_entry_data(const void* data, std::size_t size);
  // The bytes of data the entry under way holds so far.
  std::uint64_t entry_data_size() const { return pos_ - entry_data_start_; }
  Status store_entry_again(File& in, std::uint32_t crc);
  // Goes back to the start of the entry's data, to write it anew.
  Status rewind_entry_data();
  // The data given are the entry's bytes as they are: it is stored.
  void entry_is_stored() { entry_.method = 0; }
  Status end_entry(std::uint32_t crc);

  // Writes the central directory and the end records; gives the archive's
  // length. The file may have grown past it (an entry rewritten stored leaves
  // a shorter tail), so the caller cuts it to this length.
  Result<std::uint64_t> finish();

 private:
  struct Entry {
    std::string name;
    std::uint32_t unix_mode = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    bool zip64_sizes = false;
  };

  Status write_out(const void* data, std::size_t size);
  Status flush();
  Status seek_out(std::uint64_t offset);
  // The fields a local header and a central record both give, in their
  // order: version needed to the name's length.
  static void put_shared_fields(std::string& h, const Entry& e, bool zip64);
  std::string local_header(const Entry& e) const;
  Result<std::uint64_t> copy_stored(File& in, std::uint64_t size, std::uint32_t* crc,
                                    const ProgressFn& progress);
  Result<std::uint64_t> copy_deflated(File& in, std::uint64_t size, std::uint32_t* crc,
                                      const ProgressFn& progress);

  File& out_;
  int level_;
  ZipLimits limits_;
  z_stream zs_{};
  bool zs_ready_ = false;
  std::uint64_t pos_ = 0;  // logical position: flushed bytes plus buffered ones
  std::vector<unsigned char> in_buf_;
  std::vector<unsigned char> out_buf_;
  std::vector<unsigned char> packed_;  // deflate output before it is buffered
  std::size_t out_used_ = 0;
  std::vector<Entry> entries_;
  Entry entry_;  // the one begin_entry started
  std::uint64_t entry_data_start_ = 0;
};

}  // namespace bm::publish
