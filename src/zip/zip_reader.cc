#include "zip/zip_reader.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <variant>

#include "base/unicode.h"
#include "zip/cp437.h"
#include "zip/inflate.h"
#include "zip/zip_format.h"

namespace bm {

namespace {

constexpr std::uint64_t kEndSize = 22;
constexpr std::uint64_t kLocatorSize = 20;
constexpr std::uint64_t kEnd64Size = 56;  // fixed part, signature included
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::uint64_t kMaxComment = 0xFFFF;

constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kUnicodePathExtraId = 0x7075;
constexpr std::uint16_t kAesExtraId = 0x9901;

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;

constexpr std::uint16_t kFlagEncrypted = 1u << 0;
constexpr std::uint16_t kFlagUtf8 = 1u << 11;
constexpr std::uint8_t kHostUnix = 3;

constexpr std::size_t kInputBufferSize = 8192;
// Entry data reaches the input buffer through fewer, larger file reads: at
// 8 KiB per read the system calls cost more than the inflating.
constexpr std::size_t kReadAheadSize = std::size_t{256} * 1024;
constexpr std::size_t kDirectoryBufferSize = std::size_t{64} * 1024;
// Names are kept in blocks of this size (a longer name gets a block of its own).
constexpr std::size_t kNameBlockSize = std::size_t{64} * 1024;

std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::uint32_t crc32_of(std::string_view s) { return crc32_update(0, bytes(s), s.size()); }

Error io_error(const Error& e) { return zip_error(ZipErrorKind::kIo, e.text); }

// Reads up to `size` bytes at `offset`; fewer only where the file ends.
Result<std::size_t> read_at(File& file, std::uint64_t offset, void* buffer, std::size_t size) {
  Status sought = file.seek(offset);
  if (!sought.ok()) return io_error(sought.error_value());
  std::size_t got = 0;
  while (got < size) {
    Result<std::size_t> n = file.read(static_cast<char*>(buffer) + got, size - got);
    if (!n.ok()) return io_error(n.error_value());
    if (n.value() == 0) break;
    got += n.value();
  }
  return got;
}

// Sequential reads inside the central directory, through one buffer so that
// a directory of many thousand records costs few file reads. Reading past
// the directory's end, or past the end of the file, gives false.
class DirectoryInput {
 public:
  DirectoryInput(File& file, std::uint64_t start, std::uint64_t end)
      : file_(file), next_(start), end_(end), buffer_(kDirectoryBufferSize) {}

  Result<bool> take(unsigned char* out, std::size_t size) {
    if (size > remaining()) return false;
    while (size > 0) {
      if (pos_ == len_) {
        Result<bool> filled = fill();
        if (!filled.ok()) return filled.error_value();
        if (!filled.value()) return false;
      }
      const std::size_t n = std::min(size, len_ - pos_);
      std::memcpy(out, buffer_.data() + pos_, n);
      pos_ += n;
      out += n;
      size -= n;
    }
    return true;
  }
  Result<bool> take(std::string& out, std::size_t size) {
    if (size > remaining()) return false;
    out.resize(size);
    return take(reinterpret_cast<unsigned char*>(out.data()), size);
  }
  Result<bool> skip(std::size_t size) {
    if (size > remaining()) return false;
    while (size > 0) {
      if (pos_ == len_) {
        Result<bool> filled = fill();
        if (!filled.ok() || !filled.value()) return filled;
      }
      const std::size_t n = std::min(size, len_ - pos_);
      pos_ += n;
      size -= n;
    }
    return true;
  }
  // Bytes of the directory not yet taken.
  std::uint64_t remaining() const { return end_ - next_ + (len_ - pos_); }

 private:
  Result<bool> fill() {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), end_ - next_));
    if (want == 0) return false;
    Result<std::size_t> n = read_at(file_, next_, buffer_.data(), want);
    if (!n.ok()) return n.error_value();
    if (n.value() == 0) return false;
    next_ += n.value();
    pos_ = 0;
    len_ = n.value();
    return true;
  }

  File& file_;
  std::uint64_t next_;  // file offset of the first byte not yet buffered
  std::uint64_t end_;
  std::vector<unsigned char> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Where an end record says the central directory is.
struct DirectoryLocation {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t entries = 0;
};

// The outcome of checking one candidate end record: where its directory is,
// or the reason the record cannot be used.
using EndRecordCheck = std::variant<DirectoryLocation, std::string>;

// The ZIP64 end record that the locator before the end record at `end_pos`
// points to.
Result<EndRecordCheck> read_zip64_end(File& file, std::uint64_t end_pos, std::uint16_t entries32) {
  const std::uint64_t locator_pos = end_pos - kLocatorSize;
  unsigned char loc[kLocatorSize];
  Result<std::size_t> n = read_at(file, locator_pos, loc, sizeof loc);
  if (!n.ok()) return n.error_value();
  if (n.value() < sizeof loc) return zip_error(ZipErrorKind::kIo, "failed to fill whole buffer");
  const std::uint32_t end64_disk = le32(loc + 4);
  const std::uint64_t end64_pos = le64(loc + 8);
  const std::uint32_t disks = le32(loc + 16);
  if (end64_disk != 0 || disks > 1) return EndRecordCheck{"Multi-disk ZIP files are not supported"};
  if (locator_pos < kEnd64Size || end64_pos > locator_pos - kEnd64Size) {
    return EndRecordCheck{"Invalid EOCD64 Locator CD offset"};
  }

  unsigned char rec[kEnd64Size];
  n = read_at(file, end64_pos, rec, sizeof rec);
  if (!n.ok()) return n.error_value();
  if (n.value() < sizeof rec) return zip_error(ZipErrorKind::kIo, "failed to fill whole buffer");
  if (le32(rec) != kZipEnd64Signature) return EndRecordCheck{"Could not find EOCD64"};
  // The record's size field counts the bytes after itself.
  const std::uint64_t record_size = le64(rec + 4);
  if (record_size < kEnd64Size - 12) return EndRecordCheck{"Low EOCD64 record size"};
  const std::uint64_t room = locator_pos - end64_pos - 12;
  if (record_size > room) return EndRecordCheck{"EOCD64 extends beyond EOCD64 locator"};
  if (record_size < room) return EndRecordCheck{"Invalid EOCD64: inconsistent length"};
  if (le32(rec + 16) != end64_disk) {
    return EndRecordCheck{"Invalid EOCD64: inconsistency with Locator data"};
  }
  if (le32(rec + 20) != 0) return EndRecordCheck{"Multi-disk ZIP files are not supported"};
  DirectoryLocation where{le64(rec + 48), le64(rec + 40), le64(rec + 32)};
  if (le64(rec + 24) != where.entries || (entries32 != 0xFFFF && entries32 != where.entries)) {
    return EndRecordCheck{"Invalid EOCD64: inconsistent number of files"};
  }
  if (where.offset > end64_pos || where.size > end64_pos - where.offset) {
    return EndRecordCheck{"Invalid CDFH offset in EOCD"};
  }
  return EndRecordCheck{where};
}

// Checks the candidate end record `rec` found at `pos`. The record must end
// the file together with its comment: the archives we install carry nothing
// after it.
Result<EndRecordCheck> check_end_record(File& file, std::uint64_t file_size, std::uint64_t pos,
                                        const unsigned char* rec) {
  const std::uint64_t comment = le16(rec + 20);
  const std::uint64_t tail = file_size - pos - kEndSize;
  if (comment > tail) return EndRecordCheck{"EOCD comment exceeds file boundary"};
  if (comment < tail) return EndRecordCheck{"Invalid EOCD comment length"};

  const std::uint16_t disk = le16(rec + 4);
  const std::uint16_t directory_disk = le16(rec + 6);
  const std::uint16_t disk_entries = le16(rec + 8);
  const std::uint16_t entries = le16(rec + 10);
  const std::uint32_t size = le32(rec + 12);
  const std::uint32_t offset = le32(rec + 16);
  const bool saturated = disk == 0xFFFF || directory_disk == 0xFFFF || disk_entries == 0xFFFF ||
                         entries == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF;

  bool has_locator = false;
  if (pos >= kLocatorSize) {
    unsigned char sig[4];
    Result<std::size_t> n = read_at(file, pos - kLocatorSize, sig, sizeof sig);
    if (!n.ok()) return n.error_value();
    has_locator = n.value() == sizeof sig && le32(sig) == kZipLocatorSignature;
  }
  if (has_locator) return read_zip64_end(file, pos, entries);
  if (saturated) {
    if (pos < kLocatorSize) return EndRecordCheck{"EOCD64 Locator does not fit in file"};
    return EndRecordCheck{"Invalid zip64 locator digital signature header"};
  }
  if (disk != 0 || directory_disk != 0 || disk_entries != entries) {
    return EndRecordCheck{"Multi-disk ZIP files are not supported"};
  }
  if (offset > pos || size > pos - offset) return EndRecordCheck{"Invalid CDFH offset in EOCD"};
  return EndRecordCheck{DirectoryLocation{offset, size, entries}};
}

// The fields of a central directory record that ZIP64 may move into its
// extra field, and the rest the reader needs from it.
struct CentralRecord {
  ZipEntry entry;
  std::string raw_name;
  std::string extra;
  std::uint64_t local_offset = 0;
};

// Applies the extra fields of one central record. False when the block is
// malformed or a field fails its check.
bool apply_extra_fields(std::string_view extra, CentralRecord& r, bool zip64_usize,
                        bool zip64_csize, bool zip64_offset) {
  while (!extra.empty()) {
    if (extra.size() < 4) return false;
    const std::uint16_t id = le16(bytes(extra));
    const std::uint16_t len = le16(bytes(extra) + 2);
    if (extra.size() - 4 < len) return false;
    std::string_view data = extra.substr(4, len);
    extra.remove_prefix(4u + len);

    if (id == kZip64ExtraId) {
      // Only the fields whose 32-bit value is saturated are present, in order.
      std::uint64_t* wanted[] = {zip64_usize ? &r.entry.uncompressed_size : nullptr,
                                 zip64_csize ? &r.entry.compressed_size : nullptr,
                                 zip64_offset ? &r.local_offset : nullptr};
      for (std::uint64_t* field : wanted) {
        if (field == nullptr) continue;
        if (data.size() < 8) return false;
        *field = le64(bytes(data));
        data.remove_prefix(8);
      }
      zip64_usize = zip64_csize = zip64_offset = false;
    } else if (id == kUnicodePathExtraId) {
      if (data.size() < 5) return false;
      if (data[0] != 1) continue;  // only version 1 is defined
      const std::string_view name = data.substr(5);
      if (le32(bytes(data) + 1) != crc32_of(r.raw_name) || !is_valid_utf8(name)) return false;
      r.entry.name = std::string(name);
    } else if (id == kAesExtraId) {
      r.entry.has_aes_extra = true;
    }
  }
  // A saturated size or offset without its ZIP64 value cannot be read.
  return !zip64_usize && !zip64_csize && !zip64_offset;
}

// Reads one central directory record into `r`, whose buffers serve record
// after record. False when it is malformed.
Result<bool> read_central_record(DirectoryInput& in, CentralRecord& r) {
  unsigned char h[kCentralSize];
  Result<bool> got = in.take(h, sizeof h);
  if (!got.ok() || !got.value()) return got;
  if (le32(h) != kZipCentralSignature) return false;

  const std::uint16_t made_by = le16(h + 4);
  r.entry.flags = le16(h + 8);
  r.entry.method = le16(h + 10);
  r.entry.crc32 = le32(h + 16);
  r.entry.compressed_size = le32(h + 20);
  r.entry.uncompressed_size = le32(h + 24);
  const std::uint16_t name_len = le16(h + 28);
  const std::uint16_t extra_len = le16(h + 30);
  const std::uint16_t comment_len = le16(h + 32);
  const std::uint32_t external = le32(h + 38);
  r.local_offset = le32(h + 42);
  r.entry.has_aes_extra = false;
  r.entry.unix_mode.reset();
  r.entry.unix_symlink = false;
  if (made_by >> 8 == kHostUnix) {
    r.entry.unix_mode = (external >> 16) & 0777u;
    r.entry.unix_symlink = ((external >> 16) & 0170000u) == 0120000u;
  }

  for (auto [text, len] : {std::pair{&r.raw_name, name_len}, std::pair{&r.extra, extra_len}}) {
    got = in.take(*text, len);
    if (!got.ok() || !got.value()) return got;
  }
  got = in.skip(comment_len);
  if (!got.ok() || !got.value()) return got;
  r.entry.name =
      (r.entry.flags & kFlagUtf8) != 0 ? utf8_lossy(r.raw_name) : cp437_to_utf8(r.raw_name);
  return apply_extra_fields(r.extra, r, r.entry.uncompressed_size == 0xFFFFFFFF,
                            r.entry.compressed_size == 0xFFFFFFFF, r.local_offset == 0xFFFFFFFF);
}

// Checks the local header of `r` and sets its data start. False when the
// header is missing, misplaced or would put the data past the directory.
Result<bool> check_local_header(File& file, std::uint64_t directory_offset, CentralRecord& r) {
  if (r.local_offset >= directory_offset) return false;
  unsigned char h[kLocalSize];
  Result<std::size_t> n = read_at(file, r.local_offset, h, sizeof h);
  if (!n.ok()) return n.error_value();
  if (n.value() < sizeof h || le32(h) != kZipLocalSignature) return false;
  r.entry.data_start = r.local_offset + kLocalSize + le16(h + 26) + le16(h + 28);
  return r.entry.data_start <= directory_offset;
}

// Where each name first occurs among the entries kept so far: open
// addressing over entry positions, the names compared where the directory
// keeps them, so no name is held twice.
class NameIndex {
 public:
  // The position of the entry named `name`; `next` when there is none yet,
  // which then takes that name.
  std::size_t find_or_add(const ZipDirectory& dir, std::string_view name, std::size_t next) {
    if ((used_ + 1) * 2 > slots_.size()) grow(dir);
    for (std::size_t i = hash(name) & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == kEmpty) {
        slots_[i] = next;
        ++used_;
        return next;
      }
      if (dir.name(dir.entries[slots_[i]]) == name) return slots_[i];
    }
  }

 private:
  static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
  static std::size_t hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

  void grow(const ZipDirectory& dir) {
    std::vector<std::size_t> old(std::max<std::size_t>(64, slots_.size() * 2), kEmpty);
    old.swap(slots_);
    for (std::size_t position : old) {
      if (position == kEmpty) continue;
      std::size_t i = hash(dir.name(dir.entries[position])) & (slots_.size() - 1);
      while (slots_[i] != kEmpty) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = position;
    }
  }

  std::vector<std::size_t> slots_;
  std::size_t used_ = 0;
};

// The entries of the directory at `where`, keyed by name; none when the
// directory cannot be read in full.
Result<std::optional<ZipDirectory>> read_directory(File& file, const DirectoryLocation& where) {
  using Found = std::optional<ZipDirectory>;
  // Every record takes at least its fixed part: a count that cannot fit is
  // not worth reading on.
  if (where.entries > where.size / kCentralSize) return Found();
  DirectoryInput in(file, where.offset, where.offset + where.size);
  ZipDirectory dir;
  NameIndex index;
  CentralRecord r;
  for (std::uint64_t i = 0; i < where.entries; ++i) {
    Result<bool> ok = read_central_record(in, r);
    if (ok.ok() && ok.value()) ok = check_local_header(file, where.offset, r);
    if (!ok.ok()) return ok.error_value();
    if (!ok.value()) return Found();

    ZipDirectory::Entry e;
    e.compressed_size = r.entry.compressed_size;
    e.uncompressed_size = r.entry.uncompressed_size;
    e.data_start = r.entry.data_start;
    e.crc32 = r.entry.crc32;
    e.flags = r.entry.flags;
    e.method = r.entry.method;
    if (r.entry.unix_mode) {
      e.unix_mode = static_cast<std::uint16_t>(*r.entry.unix_mode | ZipDirectory::kHasUnixMode);
    }
    e.has_aes_extra = r.entry.has_aes_extra;
    e.unix_symlink = r.entry.unix_symlink;
    // A name listed twice keeps its first position and takes the later
    // record. The name is kept first so the index can compare it in place.
    dir.entries.push_back(e);
    dir.add_name(dir.entries.back(), r.entry.name);
    const std::size_t last = dir.entries.size() - 1;
    const std::size_t first = index.find_or_add(dir, r.entry.name, last);
    if (first != last) {
      ZipDirectory::Entry& kept = dir.entries[first];
      e.name_block = kept.name_block;
      e.name_start = kept.name_start;
      e.name_size = kept.name_size;
      kept = e;
      dir.names[dir.entries.back().name_block].resize(dir.entries.back().name_start);
      dir.entries.pop_back();
    }
  }
  return Found(std::move(dir));
}

}  // namespace

Error zip_error(ZipErrorKind kind, std::string_view detail) {
  switch (kind) {
    case ZipErrorKind::kIo:
      return Error{"i/o error: " + std::string(detail)};
    case ZipErrorKind::kInvalidArchive:
      return Error{"invalid Zip archive: " + std::string(detail)};
    case ZipErrorKind::kUnsupportedArchive:
      return Error{"unsupported Zip archive: " + std::string(detail)};
    case ZipErrorKind::kFileNotFound:
      return Error{"specified file not found in archive"};
    case ZipErrorKind::kWrongPassword:
      return Error{"The password provided is incorrect"};
  }
  return Error{std::string(detail)};
}

Result<ZipReader> ZipReader::open(File& file) {
  Result<std::uint64_t> size = file.size();
  if (!size.ok()) return io_error(size.error_value());
  const std::uint64_t file_size = size.value();

  // The end record and its comment end the file, so the last 64 KiB and a
  // record hold every candidate.
  const std::uint64_t window = std::min(file_size, kEndSize + kMaxComment);
  const std::uint64_t window_start = file_size - window;
  std::vector<unsigned char> tail(static_cast<std::size_t>(window));
  Result<std::size_t> n = read_at(file, window_start, tail.data(), tail.size());
  if (!n.ok()) return n.error_value();
  if (n.value() < tail.size()) return zip_error(ZipErrorKind::kIo, "failed to fill whole buffer");

  // The first fault noted on a candidate end record, reported when no
  // candidate leads to a readable directory.
  std::optional<std::string> noted;
  for (std::uint64_t i = window < 4 ? 0 : window - 3; i-- > 0;) {
    const unsigned char* rec = tail.data() + i;
    if (le32(rec) != kZipEndSignature) continue;
    const std::uint64_t pos = window_start + i;
    if (window - i < kEndSize) return zip_error(ZipErrorKind::kIo, "failed to fill whole buffer");

    Result<EndRecordCheck> check = check_end_record(file, file_size, pos, rec);
    if (!check.ok()) return check.error_value();
    if (const auto* fault = std::get_if<std::string>(&check.value())) {
      if (!noted) noted = *fault;
      continue;
    }
    const auto& where = std::get<DirectoryLocation>(check.value());
    if (where.entries > 0) {
      unsigned char sig[4];
      Result<std::size_t> got = read_at(file, where.offset, sig, sizeof sig);
      if (!got.ok()) return got.error_value();
      if (got.value() < sizeof sig || le32(sig) != kZipCentralSignature) {
        if (!noted) noted = "No CDFH found";
        continue;
      }
    }
    Result<std::optional<ZipDirectory>> dir = read_directory(file, where);
    if (!dir.ok()) return dir.error_value();
    if (dir.value()) return ZipReader(file, std::move(*dir.value()));
  }
  return zip_error(ZipErrorKind::kInvalidArchive, noted ? *noted : "Could not find EOCD");
}

void ZipDirectory::add_name(Entry& e, std::string_view name) {
  if (names.empty() || names.back().capacity() - names.back().size() < name.size()) {
    names.emplace_back().reserve(std::max(kNameBlockSize, name.size()));
  }
  std::string& block = names.back();
  e.name_block = static_cast<std::uint32_t>(names.size() - 1);
  e.name_start = static_cast<std::uint32_t>(block.size());
  e.name_size = static_cast<std::uint32_t>(name.size());
  block += name;
}

ZipEntry ZipDirectory::expand(const Entry& e) const {
  ZipEntry out;
  out.name = std::string(name(e));
  out.flags = e.flags;
  out.method = e.method;
  out.crc32 = e.crc32;
  out.compressed_size = e.compressed_size;
  out.uncompressed_size = e.uncompressed_size;
  out.data_start = e.data_start;
  out.has_aes_extra = e.has_aes_extra;
  out.unix_symlink = e.unix_symlink;
  if ((e.unix_mode & kHasUnixMode) != 0) out.unix_mode = e.unix_mode & 0777u;
  return out;
}

ZipEntry ZipReader::info(std::size_t index) const { return dir_.expand(dir_.entries[index]); }

// ---------------------------------------------------------------- entry data

struct ZipEntryReader::State {
  std::uint64_t remaining = 0;     // compressed bytes not yet in the input buffer
  std::uint64_t file_left = 0;     // compressed bytes not yet read from the file
  unsigned char* ahead = nullptr;  // the reader's read-ahead buffer
  std::size_t ahead_pos = 0;
  std::size_t ahead_len = 0;
  unsigned char input[kInputBufferSize];
  std::size_t in_pos = 0;
  std::size_t in_len = 0;
  Inflater* inflater = nullptr;  // the reader's, for deflated data
  std::uint32_t crc = 0;
  bool ended = false;
};

Result<ZipEntryReader> ZipReader::entry(std::size_t index) {
  if (index >= dir_.entries.size()) return zip_error(ZipErrorKind::kFileNotFound);
  const ZipDirectory::Entry& e = dir_.entries[index];
  if ((e.flags & kFlagEncrypted) != 0) {
    return zip_error(ZipErrorKind::kUnsupportedArchive, "Password required to decrypt file");
  }
  Status sought = file_->seek(e.data_start);
  if (!sought.ok()) return io_error(sought.error_value());
  if (e.method != kMethodStored && e.method != kMethodDeflate) {
    return zip_error(ZipErrorKind::kUnsupportedArchive, "Compression method not supported");
  }
  if (e.has_aes_extra) return zip_error(ZipErrorKind::kWrongPassword);

  auto state = std::make_unique<ZipEntryReader::State>();
  if (read_ahead_.empty()) read_ahead_.resize(kReadAheadSize);
  state->remaining = e.compressed_size;
  state->file_left = e.compressed_size;
  state->ahead = read_ahead_.data();
  if (e.method == kMethodDeflate) {
    if (!inflater_) {
      inflater_ = Inflater::create();
      if (!inflater_) return zip_error(ZipErrorKind::kIo, "out of memory");
    } else {
      inflater_->reset();
    }
    state->inflater = inflater_.get();
  }
  return ZipEntryReader(*file_, dir_.expand(e), std::move(state));
}

ZipEntryReader::ZipEntryReader(File& file, ZipEntry entry, std::unique_ptr<State> state)
    : file_(&file), entry_(std::move(entry)), state_(std::move(state)) {}
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

Result<std::size_t> ZipEntryReader::read(void* buffer, std::size_t size) {
  if (size == 0) return std::size_t{0};
  if (state_->ended) return finish();
  auto* out = static_cast<unsigned char*>(buffer);
  return entry_.method == kMethodStored ? read_stored(out, size) : read_deflated(out, size);
}

Status ZipEntryReader::fill_input() {
  State& s = *state_;
  if (s.ahead_pos == s.ahead_len) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kReadAheadSize, s.file_left));
    Result<std::size_t> n = file_->read(s.ahead, want);
    if (!n.ok()) return n.error_value();
    // The archive file ends before the entry's data does.
    if (n.value() == 0) return Error{"failed to fill whole buffer"};
    s.ahead_pos = 0;
    s.ahead_len = n.value();
    s.file_left -= n.value();
  }
  const std::size_t n = std::min(kInputBufferSize, s.ahead_len - s.ahead_pos);
  std::memcpy(s.input, s.ahead + s.ahead_pos, n);
  s.ahead_pos += n;
  s.in_pos = 0;
  s.in_len = n;
  s.remaining -= n;
  return success();
}

Result<std::size_t> ZipEntryReader::finish() {
  state_->ended = true;
  if (state_->crc != entry_.crc32) return Error{kInvalidChecksum};
  return std::size_t{0};
}

Result<std::size_t> ZipEntryReader::read_stored(unsigned char* out, std::size_t size) {
  State& s = *state_;
  if (s.in_pos == s.in_len) {
    if (s.remaining == 0) return finish();
    Status filled = fill_input();
    if (!filled.ok()) return filled.error_value();
  }
  const std::size_t n = std::min(size, s.in_len - s.in_pos);
  std::memcpy(out, s.input + s.in_pos, n);
  s.in_pos += n;
  s.crc = crc32_update(s.crc, out, n);
  return n;
}

Result<std::size_t> ZipEntryReader::read_deflated(unsigned char* out, std::size_t size) {
  State& s = *state_;
  for (;;) {
    if (s.inflater->input_left() == 0 && s.remaining > 0) {
      Status filled = fill_input();
      if (!filled.ok()) return filled.error_value();
      s.inflater->feed(s.input, s.in_len);
    }
    const InflateStep step = s.inflater->take(out, size);
    s.crc = crc32_update(s.crc, out, step.produced);
    if (step.outcome == InflateStep::Outcome::kCorrupt) return Error{kCorruptDeflate};
    if (step.outcome == InflateStep::Outcome::kEnd) {
      s.ended = true;
      if (step.produced > 0) return step.produced;
      return finish();
    }
    if (step.produced > 0) return step.produced;
    // No output and nothing left to feed it: the stream stops short.
    if (s.inflater->input_left() == 0 && s.remaining == 0) return Error{kCorruptDeflate};
  }
}

}  // namespace bm
