/*
 * Streams entries into a ZIP archive and ends it with the central directory and end records. An
 * entry goes out as a provisional local header, then its data, and the header is written again in
 * place once the CRC and the compressed length are known. Output runs through write_out, which
 * fills one buffer and advances pos_, the position from which offsets and compressed lengths are
 * taken. Finished entries collect in entries_, which finish() turns into the directory, so it must
 * be called last. deflate_file shares the deflate loop but none of the writer's state, so data can
 * be deflated elsewhere and added later by add_deflated.
 */
#include "publish/zip_writer.h"

#include <algorithm>
#include <cstring>

#include "zip/zip_format.h"

namespace bm::publish {

namespace {

// 1 MiB. The buffers are no larger than this, so their sizes fit zlib's 32-bit avail_in and
// avail_out.
constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
// The high byte is the host system, 3 for Unix, which makes extractors read the mode in the
// external attributes; the low byte is format version 4.5.
constexpr std::uint16_t kMadeByUnix = (3u << 8) | 45u;
constexpr std::uint16_t kDosTime = 0;
constexpr std::uint16_t kDosDate = (0u << 9) | (1u << 5) | 1u;  // 1980-01-01
constexpr std::uint16_t kZip64ExtraId = 0x0001;

// Low byte first, as ZIP wants: 0x0102 goes out as 02 01. Higher bits are dropped without notice,
// so callers put the 0xFFFF or 0xFFFFFFFF marker in place of a value that is too large.
void put16(std::string& s, std::uint64_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, std::uint64_t v) {
  put16(s, v & 0xFFFF);
  put16(s, (v >> 16) & 0xFFFF);
}
void put64(std::string& s, std::uint64_t v) {
  put32(s, v & 0xFFFFFFFFu);
  put32(s, v >> 32);
}

// 4.5 is the first version with ZIP64, 2.0 the first with deflate; plain stored entries need 1.0.
std::uint16_t version_needed(std::uint16_t method, bool zip64) {
  if (zip64) return 45;
  return method == 8 ? 20 : 10;
}

// Reads until `size` bytes are in or the file ends; repeats interrupted reads.
Result<std::size_t> read_full(File& in, unsigned char* buffer, std::size_t size) {
  // A count below `size` therefore means the end of the file, never a mere partial read.
  // deflate_chunks relies on this to know when to finish the stream.
  std::size_t got = 0;
  while (got < size) {
    Result<std::size_t> n = in.read(buffer + got, size - got);
    if (!n.ok()) {
      if (n.error_kind() == ErrorKind::kInterrupted) continue;
      return n.error_value();
    }
    if (n.value() == 0) break;
    got += n.value();
  }
  return got;
}

// An in-memory file, so generated entries go through the same path as files.
class BytesFile final : public File {
 public:
  // Holds a view, not a copy: the bytes must outlive this object.
  explicit BytesFile(std::string_view data) : data_(data) {}
  Result<std::size_t> read(void* buffer, std::size_t size) override {
    // pos_ never passes the end, since seek clamps it, so the subtraction cannot wrap; at the end
    // n is 0, which read_full takes as end of file.
    const std::size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Result<std::size_t> write(const void*, std::size_t) override { return Error{"read-only buffer"}; }
  Status seek(std::uint64_t offset) override {
    pos_ = static_cast<std::size_t>(std::min<std::uint64_t>(offset, data_.size()));
    return success();
  }
  Result<std::uint64_t> size() override { return std::uint64_t{data_.size()}; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Deflates the `size` bytes of `in` from where it stands, in chunks of
// `in_buf`'s size through `packed`, ending the stream at the first short
// read, and hands the deflated bytes to `emit`. Gives the bytes read (more
// than `size` stops the reading: the caller reports the change) and sets
// their CRC-32. The one deflate of the archive's entries, so that data
// deflated apart (deflate_file) is the data add_file writes.
Result<std::uint64_t> deflate_chunks(z_stream& zs, File& in, std::uint64_t size,
                                     std::vector<unsigned char>& in_buf,
                                     std::vector<unsigned char>& packed, std::uint32_t* crc,
                                     const std::function<Status(const void*, std::size_t)>& emit,
                                     const ProgressFn& progress) {
  // Drops the history and any unfinished state of the previous entry but keeps the level, so one
  // stream serves many entries and none depends on the one before.
  if (deflateReset(&zs) != Z_OK) return Error{"deflate: " + std::string(zs.msg ? zs.msg : "")};
  std::uint64_t total = 0;
  std::uint32_t sum = 0;
  int flush_mode = Z_NO_FLUSH;
  while (flush_mode != Z_FINISH) {
    Result<std::size_t> n = read_full(in, in_buf.data(), in_buf.size());
    if (!n.ok()) return n.error_value();
    total += n.value();
    // The file has grown. *crc is left unset and the stream unfinished; the returned total, being
    // above `size`, is what tells the caller.
    if (total > size) return total;
    sum = static_cast<std::uint32_t>(crc32_z(sum, in_buf.data(), n.value()));
    // When the data fill the buffer exactly, the end shows only on the next read: 1 MiB through a
    // 1 MiB buffer gives one full read, then one of 0 bytes that finishes the stream with no new
    // input.
    if (n.value() < in_buf.size()) flush_mode = Z_FINISH;
    zs.next_in = in_buf.data();
    zs.avail_in = static_cast<uInt>(n.value());
    int rc = Z_OK;
    do {
      zs.next_out = packed.data();
      zs.avail_out = static_cast<uInt>(packed.size());
      rc = deflate(&zs, flush_mode);
      // Z_BUF_ERROR is no failure here: it comes when the last call filled `packed` exactly and
      // nothing was left to give. The loop then ends, as avail_out is not 0.
      if (rc == Z_STREAM_ERROR) return Error{"deflate failed"};
      Status written = emit(packed.data(), packed.size() - zs.avail_out);
      if (!written.ok()) return written.error_value();
    } while (zs.avail_out == 0 || (flush_mode == Z_FINISH && rc != Z_STREAM_END));
    if (progress) progress(n.value());
  }
  *crc = sum;
  return total;
}

}  // namespace

Result<DeflatedData> deflate_file(File& in, std::uint64_t size, int level, File& out) {
  z_stream zs{};
  // These settings must stay equal to those in ZipWriter's constructor, or data deflated here
  // would differ from what add_file writes.
  if (deflateInit2(&zs, level, Z_DEFLATED, /*windowBits=*/-15, /*memLevel=*/8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error{"zlib could not start"};
  }
  // Buffers no larger than the file needs: most files are small, and a
  // chunk's buffers for each would be mapped and unmapped by the allocator
  // (main.cc), which on many threads costs more than the deflating. A file
  // that fits one buffer is deflated in one call, as add_file deflates it
  // in its chunk.
  const auto fit = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size + 1));
  // The one byte beyond `size` makes the first read of a small file come up short, so it finishes
  // at once. For 1000 bytes, fit is 1001 and `packed` gets 1001 + 125 + 64 = 1190 bytes.
  std::vector<unsigned char> in_buf(fit);
  std::vector<unsigned char> packed(std::min<std::size_t>(kChunk, fit + fit / 8 + 64));
  std::vector<unsigned char> pending;
  pending.reserve(packed.size());
  DeflatedData data;
  // Gathers small pieces until they reach the size of `packed`, to spare the file many little
  // writes. What stays below that is left in `pending` for the write after the loop.
  const auto emit = [&](const void* bytes, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    data.packed += n;
    pending.insert(pending.end(), p, p + n);
    if (pending.size() < packed.size()) return success();
    Status written = write_all(out, pending.data(), pending.size());
    pending.clear();
    return written;
  };
  // A failed seek is carried in `read` instead of returned here, so that deflateEnd frees the
  // stream on both paths.
  Status rewound = in.seek(0);
  Result<std::uint64_t> read = rewound.ok()
                                   ? deflate_chunks(zs, in, size, in_buf, packed, &data.crc, emit,
                                                    /*progress=*/nullptr)
                                   : Result<std::uint64_t>(rewound.error_value());
  deflateEnd(&zs);
  if (!read.ok()) return read.error_value();
  // A count other than `size` is not an error here; the caller has to compare the two before using
  // the data.
  data.read = read.value();
  Status written = write_all(out, pending.data(), pending.size());
  if (!written.ok()) return written.error_value();
  return data;
}

ZipWriter::ZipWriter(File& out, int level, ZipLimits limits)
    : out_(out),
      level_(level),
      limits_(limits),
      in_buf_(kChunk),
      out_buf_(kChunk),
      packed_(kChunk) {
  // With level 0, or if zlib cannot start, zs_ready_ stays false and add_file stores its entries.
  if (level_ > 0) {
    // Raw deflate (no zlib header): that is what a ZIP entry holds.
    zs_ready_ = deflateInit2(&zs_, level_, Z_DEFLATED, /*windowBits=*/-15, /*memLevel=*/8,
                             Z_DEFAULT_STRATEGY) == Z_OK;
  }
}

ZipWriter::~ZipWriter() {
  // Buffered output is not written here; it reaches the file through finish().
  if (zs_ready_) deflateEnd(&zs_);
}

Status ZipWriter::flush() {
  if (out_used_ == 0) return success();
  Status written = write_all(out_, out_buf_.data(), out_used_);
  // Emptied even when the write failed, so those bytes are not tried again.
  out_used_ = 0;
  return written;
}

Status ZipWriter::write_out(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  pos_ += size;
  // With 1,048,000 bytes buffered, 1000 more do not fit in 1,048,576: the buffer is flushed first,
  // which keeps the bytes in order, and the new ones start it afresh. A piece as large as the
  // whole buffer then skips it.
  if (out_used_ + size > out_buf_.size()) {
    Status flushed = flush();
    if (!flushed.ok()) return flushed;
    if (size >= out_buf_.size()) return write_all(out_, bytes, size);
  }
  std::memcpy(out_buf_.data() + out_used_, bytes, size);
  out_used_ += size;
  return success();
}

Status ZipWriter::seek_out(std::uint64_t offset) {
  // Buffered bytes belong at the old position, so they must go out before the file moves.
  Status flushed = flush();
  if (!flushed.ok()) return flushed;
  Status moved = out_.seek(offset);
  if (!moved.ok()) return moved;
  pos_ = offset;
  return success();
}

void ZipWriter::put_shared_fields(std::string& h, const Entry& e, bool zip64) {
  put16(h, version_needed(e.method, zip64));
  put16(h, kFlagUtf8);
  put16(h, e.method);
  put16(h, kDosTime);
  put16(h, kDosDate);
  put32(h, e.crc);
  // All ones tells the reader to take the value from the ZIP64 extra field. Both sizes are marked
  // together, as the local header's extra field must hold both.
  put32(h, e.zip64_sizes ? 0xFFFFFFFFu : e.compressed);
  put32(h, e.zip64_sizes ? 0xFFFFFFFFu : e.size);
  put16(h, e.name.size());
}

// The length is 30 bytes plus the name, plus 20 with ZIP64 sizes, whatever the CRC, method and
// lengths hold. That lets the final header overwrite the provisional one without touching the data
// after it.
std::string ZipWriter::local_header(const Entry& e) const {
  std::string h;
  put32(h, kZipLocalSignature);
  put_shared_fields(h, e, e.zip64_sizes);
  put16(h, e.zip64_sizes ? 20 : 0);
  h += e.name;
  if (e.zip64_sizes) {
    put16(h, kZip64ExtraId);
    put16(h, 16);
    // The ZIP64 field gives the original size first, the reverse of the 32-bit fields above.
    put64(h, e.size);
    put64(h, e.compressed);
  }
  return h;
}

Result<std::uint64_t> ZipWriter::copy_stored(File& in, std::uint64_t size, std::uint32_t* crc,
                                             const ProgressFn& progress) {
  std::uint64_t total = 0;
  std::uint32_t sum = 0;
  for (;;) {
    Result<std::size_t> n = read_full(in, in_buf_.data(), in_buf_.size());
    if (!n.ok()) return n.error_value();
    if (n.value() == 0) break;
    total += n.value();
    // Reading goes on to the end of the file, not just to `size`, so growth is noticed. The excess
    // chunk is neither summed nor written, and the total returned gives the change away.
    if (total > size) break;
    sum = static_cast<std::uint32_t>(crc32_z(sum, in_buf_.data(), n.value()));
    Status written = write_out(in_buf_.data(), n.value());
    if (!written.ok()) return written.error_value();
    if (progress) progress(n.value());
  }
  *crc = sum;
  return total;
}

Result<std::uint64_t> ZipWriter::copy_deflated(File& in, std::uint64_t size, std::uint32_t* crc,
                                               const ProgressFn& progress) {
  // Output goes through write_out, so the caller gets the compressed length from how far pos_
  // moved. Needs zs_ready_.
  return deflate_chunks(
      zs_, in, size, in_buf_, packed_, crc,
      [this](const void* data, std::size_t n) { return write_out(data, n); }, progress);
}

Status ZipWriter::add_deflated(const std::string& name, std::uint32_t unix_mode, std::uint64_t size,
                               std::uint32_t crc, File& deflated, std::uint64_t packed) {
  // The sizes and CRC go into the headers as given; the data are neither inflated nor checked
  // against them.
  Status begun = begin_entry(name, unix_mode, size, 8);
  if (!begun.ok()) return begun;
  Status rewound = deflated.seek(0);
  if (!rewound.ok()) return rewound;
  for (std::uint64_t done = 0; done < packed;) {
    Result<std::size_t> n =
        read_full(deflated, in_buf_.data(),
                  static_cast<std::size_t>(std::min<std::uint64_t>(in_buf_.size(), packed - done)));
    if (!n.ok()) return n.error_value();
    if (n.value() == 0) return Error{"the deflated data of " + name + " ended early"};
    Status written = write_out(in_buf_.data(), n.value());
    if (!written.ok()) return written;
    done += n.value();
  }
  return end_entry(crc);
}

Status ZipWriter::add_bytes(const std::string& name, std::uint32_t unix_mode,
                            std::string_view data) {
  BytesFile in(data);
  return add_file(name, unix_mode, in, data.size());
}

Status ZipWriter::add_file(const std::string& name, std::uint32_t unix_mode, File& in,
                           std::uint64_t size, const ProgressFn& progress) {
  // Uses its own Entry, not entry_, but moves the same pos_. It must not be called between
  // begin_entry and end_entry, which would count these bytes as its own entry's data.
  Entry e;
  e.name = name;
  e.unix_mode = unix_mode;
  e.size = size;
  e.offset = pos_;
  // Deflate never leaves an entry larger than its data (it is stored then), so
  // the size alone decides whether the local header needs ZIP64 fields.
  e.zip64_sizes = size > limits_.max_field32;
  // Empty data are stored outright, since even an empty deflate stream takes two bytes.
  const bool try_deflate = zs_ready_ && size > 0;
  e.method = try_deflate ? 8 : 0;

  const std::string placeholder = local_header(e);
  Status written = write_out(placeholder.data(), placeholder.size());
  if (!written.ok()) return written;
  const std::uint64_t data_start = pos_;
  const Error changed{name + " changed while packing"};

  Status rewound = in.seek(0);
  if (!rewound.ok()) return rewound;
  std::uint32_t crc = 0;
  Result<std::uint64_t> copied =
      try_deflate ? copy_deflated(in, size, &crc, progress) : copy_stored(in, size, &crc, progress);
  if (!copied.ok()) return copied.error_value();
  if (copied.value() != size) return changed;
  e.crc = crc;
  e.compressed = pos_ - data_start;

  // If 100 bytes deflate to 105, the 100 are written over them and pos_ ends 5 lower; the next
  // output covers the leftover, or the caller's cut after finish() removes it.
  if (try_deflate && e.compressed >= size) {
    e.method = 0;
    Status back = seek_out(data_start);
    if (!back.ok()) return back;
    rewound = in.seek(0);
    if (!rewound.ok()) return rewound;
    // No progress is reported, as these bytes were counted on the first pass. The CRC must match
    // that pass, or the file changed in between.
    Result<std::uint64_t> again = copy_stored(in, size, &crc, nullptr);
    if (!again.ok()) return again.error_value();
    if (again.value() != size || crc != e.crc) return changed;
    e.compressed = size;
  }

  // Saved before going back to the header, because seek_out moves pos_ and the next entry has to
  // start here.
  const std::uint64_t end = pos_;
  Status to_header = seek_out(e.offset);
  if (!to_header.ok()) return to_header;
  const std::string header = local_header(e);
  written = write_out(header.data(), header.size());
  if (!written.ok()) return written;
  Status to_end = seek_out(end);
  if (!to_end.ok()) return to_end;
  // Reached only when all writes worked, so a failed entry gets no directory record.
  entries_.push_back(std::move(e));
  return success();
}

Status ZipWriter::begin_entry(const std::string& name, std::uint32_t unix_mode, std::uint64_t size,
                              std::uint16_t method) {
  entry_ = Entry{};
  entry_.name = name;
  entry_.unix_mode = unix_mode;
  entry_.size = size;
  entry_.offset = pos_;
  // The header's width is fixed here from `size` alone, so the data must not end up longer than
  // `size`; store_entry_again is there to keep to that.
  entry_.zip64_sizes = size > limits_.max_field32;
  entry_.method = method;
  const std::string placeholder = local_header(entry_);
  Status written = write_out(placeholder.data(), placeholder.size());
  entry_data_start_ = pos_;
  return written;
}

Status ZipWriter::add_entry_data(const void* data, std::size_t size) {
  return write_out(data, size);
}

Status ZipWriter::store_entry_again(File& in, std::uint32_t crc) {
  Status back = seek_out(entry_data_start_);
  if (!back.ok()) return back;
  Status rewound = in.seek(0);
  if (!rewound.ok()) return rewound;
  // The local header in the file still names the old method until end_entry rewrites it.
  entry_.method = 0;
  std::uint32_t read_crc = 0;
  Result<std::uint64_t> again = copy_stored(in, entry_.size, &read_crc, nullptr);
  if (!again.ok()) return again.error_value();
  if (again.value() != entry_.size || read_crc != crc) {
    return Error{entry_.name + " changed while packing"};
  }
  return success();
}

// entry_data_size() is 0 again after this, and what is added next overwrites the old data.
Status ZipWriter::rewind_entry_data() { return seek_out(entry_data_start_); }

Status ZipWriter::end_entry(std::uint32_t crc) {
  Entry e = std::move(entry_);
  e.crc = crc;
  // Must be taken while pos_ still stands at the end of the data, before the seek to the header.
  e.compressed = pos_ - entry_data_start_;
  const std::uint64_t end = pos_;
  Status to_header = seek_out(e.offset);
  if (!to_header.ok()) return to_header;
  const std::string header = local_header(e);
  Status written = write_out(header.data(), header.size());
  if (!written.ok()) return written;
  Status to_end = seek_out(end);
  if (!to_end.ok()) return to_end;
  entries_.push_back(std::move(e));
  return success();
}

Result<std::uint64_t> ZipWriter::finish() {
  const std::uint64_t cd_offset = pos_;
  for (const Entry& e : entries_) {
    // With the default limits 0xFFFFFFFE is the largest offset kept in place, as 0xFFFFFFFF is the
    // marker itself.
    const bool big_offset = e.offset > limits_.max_field32;
    std::string extra;
    if (e.zip64_sizes) {
      put64(extra, e.size);
      put64(extra, e.compressed);
    }
    // The extra field lists just the values whose 32-bit fields are marked, in this fixed order: 8
    // bytes for an offset alone, 24 with both sizes.
    if (big_offset) put64(extra, e.offset);
    std::string h;
    put32(h, kZipCentralSignature);
    put16(h, kMadeByUnix);
    put_shared_fields(h, e, e.zip64_sizes || big_offset);
    // The 4 are the field's own id and length.
    put16(h, extra.empty() ? 0 : extra.size() + 4);
    put16(h, 0);  // comment length
    put16(h, 0);  // disk number start
    put16(h, 0);  // internal attributes
    // Unix modes sit in the upper half of the external attributes: 0755 is 0x1ED and becomes
    // 0x01ED0000.
    put32(h, std::uint64_t{e.unix_mode} << 16);
    put32(h, big_offset ? 0xFFFFFFFFu : e.offset);
    h += e.name;
    if (!extra.empty()) {
      put16(h, kZip64ExtraId);
      put16(h, extra.size());
      h += extra;
    }
    Status written = write_out(h.data(), h.size());
    if (!written.ok()) return written.error_value();
  }
  const std::uint64_t cd_size = pos_ - cd_offset;
  const std::uint64_t count = entries_.size();
  const bool big_count = count > limits_.max_field16;
  const bool big_size = cd_size > limits_.max_field32;
  const bool big_offset = cd_offset > limits_.max_field32;

  std::string tail;
  // One value over its limit is enough to bring in the ZIP64 record, which then holds all the true
  // values, and the locator that points to it.
  if (big_count || big_size || big_offset) {
    const std::uint64_t record_offset = pos_;
    put32(tail, kZipEnd64Signature);
    // 2 + 2 + 4 + 4 + 4 * 8: the signature and this field itself are not counted.
    put64(tail, 44);  // size of the record after this field
    put16(tail, kMadeByUnix);
    put16(tail, 45);
    put32(tail, 0);  // this disk
    put32(tail, 0);  // disk with the central directory
    put64(tail, count);
    put64(tail, count);
    put64(tail, cd_size);
    put64(tail, cd_offset);
    put32(tail, kZipLocatorSignature);
    put32(tail, 0);  // disk with the ZIP64 end record
    put64(tail, record_offset);
    put32(tail, 1);  // total disks
  }
  put32(tail, kZipEndSignature);
  put16(tail, 0);
  put16(tail, 0);
  // 70,000 entries, say, give 0xFFFF here and the true count in the ZIP64 record. Fields within
  // their limits keep their real values.
  put16(tail, big_count ? 0xFFFFu : count);
  put16(tail, big_count ? 0xFFFFu : count);
  put32(tail, big_size ? 0xFFFFFFFFu : cd_size);
  put32(tail, big_offset ? 0xFFFFFFFFu : cd_offset);
  put16(tail, 0);  // comment length
  Status written = write_out(tail.data(), tail.size());
  if (!written.ok()) return written.error_value();
  Status flushed = flush();
  if (!flushed.ok()) return flushed.error_value();
  return pos_;
}

}  // namespace bm::publish
