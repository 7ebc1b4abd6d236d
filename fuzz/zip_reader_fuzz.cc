// The ZIP reader parses whatever file it is given: opening it must either
// fail with a reader error or list entries that can each be read to the end.
//
// The input is the archive itself. An input that starts with "GAP!" is a
// sparse archive instead: 8 bytes of gap size and 8 bytes of gap position
// (little endian) follow, then the bytes, and the file is those bytes with
// that many zero bytes inserted at that position. That lets small inputs
// reach sizes and offsets beyond 4 GiB.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "zip/zip_reader.h"

namespace {

// A file held in memory, possibly with a run of zeros inside it. It records
// the byte range of every read, so the harness can check where entry data
// came from.
class MemoryFile final : public bm::File {
 public:
  MemoryFile(std::string_view bytes, std::uint64_t gap, std::uint64_t gap_at)
      : bytes_(bytes), gap_(gap), gap_at_(std::min<std::uint64_t>(gap_at, bytes.size())) {}

  bm::Result<std::size_t> read(void* buffer, std::size_t size) override {
    const std::uint64_t total = bytes_.size() + gap_;
    const std::size_t n =
        pos_ >= total ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(size, total - pos_));
    auto* out = static_cast<char*>(buffer);
    for (std::size_t done = 0; done < n;) {
      const std::uint64_t at = pos_ + done;
      std::size_t run = 0;
      if (at < gap_at_) {
        run = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, gap_at_ - at));
        std::memcpy(out + done, bytes_.data() + at, run);
      } else if (at < gap_at_ + gap_) {
        run = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, gap_at_ + gap_ - at));
        std::memset(out + done, 0, run);
      } else {
        run = n - done;
        std::memcpy(out + done, bytes_.data() + (at - gap_), run);
      }
      done += run;
    }
    if (n > 0) {
      lowest_read = std::min(lowest_read, pos_);
      highest_read = std::max(highest_read, pos_ + n);
    }
    pos_ += n;
    return n;
  }
  bm::Result<std::size_t> write(const void*, std::size_t) override {
    return bm::Error{"read-only"};
  }
  bm::Status seek(std::uint64_t offset) override {
    pos_ = offset;
    return bm::success();
  }
  bm::Result<std::uint64_t> size() override { return bytes_.size() + gap_; }

  void forget_reads() {
    lowest_read = UINT64_MAX;
    highest_read = 0;
  }
  std::uint64_t lowest_read = UINT64_MAX;
  std::uint64_t highest_read = 0;

 private:
  std::string_view bytes_;
  std::uint64_t gap_;
  std::uint64_t gap_at_;
  std::uint64_t pos_ = 0;
};

std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

bool starts_with(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Decompressing is the costly part: enough to cover every code path of the
// entry stream without letting one input run for seconds.
constexpr std::uint64_t kMaxEntryDelivered = 2u << 20;
constexpr std::uint64_t kMaxDelivered = 32u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t gap = 0;
  std::uint64_t gap_at = 0;
  if (size >= 20 && std::memcmp(data, "GAP!", 4) == 0) {
    // At most 16 GiB of zeros: past every 32-bit limit, still cheap to skip.
    gap = le64(data + 4) & ((std::uint64_t{1} << 34) - 1);
    gap_at = le64(data + 12);
    data += 20;
    size -= 20;
  }
  MemoryFile file(std::string_view(reinterpret_cast<const char*>(data), size), gap, gap_at);
  bm::Result<bm::ZipReader> opened = bm::ZipReader::open(file);
  if (!opened.ok()) {
    const std::string& e = opened.error();
    if (!starts_with(e, "invalid Zip archive: ") && e != "i/o error: failed to fill whole buffer") {
      __builtin_trap();
    }
    return 0;
  }
  bm::ZipReader& reader = opened.value();

  // Entries are keyed by name, and every name is well-formed UTF-8.
  std::set<std::string> names;
  for (std::size_t i = 0; i < reader.size(); ++i) {
    const bm::ZipEntry& e = reader.info(i);
    if (!bm::is_valid_utf8(e.name)) __builtin_trap();
    if (!names.insert(e.name).second) __builtin_trap();
    // Every entry's data starts before the central directory, which lies
    // inside the file.
    if (e.data_start > file.size().value()) __builtin_trap();
  }
  if (names.size() != reader.size()) __builtin_trap();

  std::uint64_t delivered = 0;
  std::vector<unsigned char> buffer(8192);
  for (std::size_t i = 0; i < reader.size() && delivered < kMaxDelivered; ++i) {
    file.forget_reads();
    bm::Result<bm::ZipEntryReader> entry = reader.entry(i);
    if (!entry.ok()) {
      const std::string& e = entry.error();
      if (e != "unsupported Zip archive: Password required to decrypt file" &&
          e != "unsupported Zip archive: Compression method not supported" &&
          e != "The password provided is incorrect") {
        __builtin_trap();
      }
      continue;
    }
    const bm::ZipEntry& info = entry.value().entry();
    uLong crc = crc32(0, nullptr, 0);
    std::uint64_t length = 0;
    for (;;) {
      bm::Result<std::size_t> n = entry.value().read(buffer.data(), buffer.size());
      if (!n.ok()) {
        const std::string& e = n.error();
        if (e != bm::kInvalidChecksum && e != bm::kCorruptDeflate &&
            e != "failed to fill whole buffer") {
          __builtin_trap();
        }
        // A checksum failure comes only after the data, and only when the
        // data really differs.
        if (e == bm::kInvalidChecksum && crc == info.crc32) __builtin_trap();
        break;
      }
      if (n.value() > buffer.size()) __builtin_trap();
      if (n.value() == 0) {
        // The end of the data: the CRC-32 was compared, so it matches.
        if (crc != info.crc32) __builtin_trap();
        // Stored data is delivered as it lies in the file.
        if (info.method == 0 && length != info.compressed_size) __builtin_trap();
        break;
      }
      crc = crc32(crc, buffer.data(), static_cast<uInt>(n.value()));
      length += n.value();
      delivered += n.value();
      if (length >= kMaxEntryDelivered || delivered >= kMaxDelivered) break;
    }
    // The data is read from its start and never past its compressed size.
    if (file.highest_read > 0) {
      if (file.lowest_read < info.data_start) __builtin_trap();
      if (file.highest_read - info.data_start > info.compressed_size) __builtin_trap();
    }
  }
  return 0;
}
