// A small ZIP writer for tests, to craft archives that real archivers will not
// make (damaged records, odd flags, duplicate names), and an in-memory File
// that can fail on demand.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace bm::test {

struct ZipEntrySpec {
  ZipEntrySpec(std::string n, std::string d, std::uint16_t m = 8, std::uint16_t f = 0)
      : name(std::move(n)), data(std::move(d)), method(m), flags(f) {}
  ZipEntrySpec& with_extra(std::string e) {
    central_extra = std::move(e);
    return *this;
  }
  ZipEntrySpec& with_crc(std::uint32_t c) {
    crc = c;
    return *this;
  }
  ZipEntrySpec& with_raw(std::string r) {
    raw = std::move(r);
    return *this;
  }
  // Made on a Unix host with this st_mode.
  ZipEntrySpec& with_unix_mode(std::uint32_t mode) {
    made_by = 0x031E;
    external_attr = mode << 16;
    return *this;
  }

  std::string name;  // raw bytes, as stored
  std::string data;  // uncompressed
  std::uint16_t method;
  std::uint16_t flags;
  std::uint16_t made_by = 0x0014;  // FAT host, version 2.0
  std::uint32_t external_attr = 0;
  std::string central_extra;
  std::optional<std::uint32_t> crc;  // in place of the real CRC-32
  std::optional<std::string> raw;    // in place of the compressed data
};

struct ZipLayout {
  std::string bytes;
  std::vector<std::size_t> local;    // offset of each local header
  std::vector<std::size_t> central;  // offset of each central record
  std::size_t directory = 0;         // offset of the central directory
  std::size_t end = 0;               // offset of the end record
  std::size_t end64 = 0;             // ZIP64 end record and locator, when written
  std::size_t locator = 0;
};

inline void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
inline void put64(std::string& s, std::uint64_t v) {
  put32(s, static_cast<std::uint32_t>(v));
  put32(s, static_cast<std::uint32_t>(v >> 32));
}
inline void set16(std::string& s, std::size_t at, std::uint32_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
inline void set32(std::string& s, std::size_t at, std::uint32_t v) {
  set16(s, at, v & 0xFFFF);
  set16(s, at + 2, v >> 16);
}
inline void set64(std::string& s, std::size_t at, std::uint64_t v) {
  set32(s, at, static_cast<std::uint32_t>(v));
  set32(s, at + 4, static_cast<std::uint32_t>(v >> 32));
}

inline std::uint32_t crc_of(const std::string& s) {
  return static_cast<std::uint32_t>(crc32(
      crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Raw deflate data (no zlib header), as ZIP stores it.
inline std::string deflate_raw(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// An extra field: header ID, length, data.
inline std::string extra_field(std::uint16_t id, const std::string& data) {
  std::string s;
  put16(s, id);
  put16(s, static_cast<std::uint32_t>(data.size()));
  return s + data;
}

// The Info-ZIP Unicode Path field for an entry whose stored name is `raw`.
inline std::string unicode_path_field(const std::string& raw, const std::string& utf8,
                                      std::optional<std::uint32_t> crc = std::nullopt) {
  std::string data(1, '\x01');
  put32(data, crc.value_or(crc_of(raw)));
  return extra_field(0x7075, data + utf8);
}

struct ZipOptions {
  // Writes every size and offset through ZIP64 extra fields, a ZIP64 end
  // record and its locator, with the 32-bit fields saturated.
  bool zip64 = false;
  std::string comment;
};

inline ZipLayout make_zip(const std::vector<ZipEntrySpec>& entries, const ZipOptions& opt = {}) {
  ZipLayout z;
  std::string& b = z.bytes;
  std::string directory;
  for (const ZipEntrySpec& e : entries) {
    const std::string data = e.raw ? *e.raw : e.method == 8 ? deflate_raw(e.data) : e.data;
    const std::uint32_t crc = e.crc.value_or(crc_of(e.data));
    z.local.push_back(b.size());
    const std::size_t local = b.size();
    put32(b, 0x04034b50);
    put16(b, opt.zip64 ? 45 : 20);
    put16(b, e.flags);
    put16(b, e.method);
    put32(b, 0);  // time, date
    put32(b, crc);
    put32(b, opt.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(data.size()));
    put32(b, opt.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(e.data.size()));
    put16(b, static_cast<std::uint32_t>(e.name.size()));
    std::string local_extra;
    if (opt.zip64) {
      std::string z64;
      put64(z64, e.data.size());
      put64(z64, data.size());
      local_extra = extra_field(0x0001, z64);
    }
    put16(b, static_cast<std::uint32_t>(local_extra.size()));
    b += e.name + local_extra + data;

    std::string extra = e.central_extra;
    if (opt.zip64) {
      std::string z64;
      put64(z64, e.data.size());
      put64(z64, data.size());
      put64(z64, local);
      extra = extra_field(0x0001, z64) + extra;
    }
    z.central.push_back(directory.size());
    put32(directory, 0x02014b50);
    put16(directory, e.made_by);
    put16(directory, opt.zip64 ? 45 : 20);
    put16(directory, e.flags);
    put16(directory, e.method);
    put32(directory, 0);
    put32(directory, crc);
    put32(directory, opt.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(data.size()));
    put32(directory, opt.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(e.data.size()));
    put16(directory, static_cast<std::uint32_t>(e.name.size()));
    put16(directory, static_cast<std::uint32_t>(extra.size()));
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, e.external_attr);
    put32(directory, opt.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(local));
    directory += e.name + extra;
  }
  z.directory = b.size();
  for (std::size_t& c : z.central) c += z.directory;
  b += directory;
  if (opt.zip64) {
    z.end64 = b.size();
    put32(b, 0x06064b50);
    put64(b, 44);
    put16(b, 45);
    put16(b, 45);
    put32(b, 0);
    put32(b, 0);
    put64(b, entries.size());
    put64(b, entries.size());
    put64(b, directory.size());
    put64(b, z.directory);
    z.locator = b.size();
    put32(b, 0x07064b50);
    put32(b, 0);
    put64(b, z.end64);
    put32(b, 1);
  }
  z.end = b.size();
  put32(b, 0x06054b50);
  put16(b, 0);
  put16(b, 0);
  const std::uint32_t count = opt.zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size());
  put16(b, count);
  put16(b, count);
  put32(b, opt.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory.size()));
  put32(b, opt.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(z.directory));
  put16(b, static_cast<std::uint32_t>(opt.comment.size()));
  b += opt.comment;
  return z;
}

// An archive file held in memory. Hooks can fail a read or a seek; reads
// are recorded so tests can see what the reader asked for.
class MemoryFile final : public File {
 public:
  explicit MemoryFile(std::string bytes) : bytes_(std::move(bytes)) {}

  // Called before each read with the position and size asked for; an error
  // fails that read.
  std::function<std::optional<Error>(std::uint64_t pos, std::size_t size)> on_read;
  std::function<std::optional<Error>(std::uint64_t pos)> on_seek;
  std::optional<Error> size_error;
  std::uint64_t furthest_read = 0;  // end of the furthest byte delivered

  Result<std::size_t> read(void* buffer, std::size_t size) override {
    if (on_read) {
      if (std::optional<Error> e = on_read(pos_, size)) return *e;
    }
    const std::size_t n = pos_ >= bytes_.size() ? 0 : std::min(size, bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, n, static_cast<char*>(buffer));
    pos_ += n;
    furthest_read = std::max<std::uint64_t>(furthest_read, pos_);
    return n;
  }
  Result<std::size_t> write(const void*, std::size_t) override { return Error{"read-only"}; }
  Status seek(std::uint64_t offset) override {
    if (on_seek) {
      if (std::optional<Error> e = on_seek(offset)) return *e;
    }
    pos_ = static_cast<std::size_t>(offset);
    return success();
  }
  Result<std::uint64_t> size() override {
    if (size_error) return *size_error;
    return static_cast<std::uint64_t>(bytes_.size());
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

}  // namespace bm::test
