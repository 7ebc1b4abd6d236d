// An open file, as every layer sees it: the platform's files, the write-behind
// buffer in front of one, and the test doubles all speak this interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/path.h"
#include "base/result.h"

namespace bm {

// What tells one version of a file from the next without reading it: its
// size and last-write time (0 where a file has none).
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t write_time = 0;  // nanoseconds (POSIX) or 100 ns units (Windows)
  friend bool operator==(const FileStamp& a, const FileStamp& b) {
    return a.size == b.size && a.write_time == b.write_time;
  }
};

// Closed when destroyed; nothing is ever left open longer than the operation
// that opened it.
class File {
 public:
  virtual ~File() = default;
  // Reads up to `size` bytes at the current position. 0 means end of file.
  // An interrupted read fails with ErrorKind::kInterrupted.
  virtual Result<std::size_t> read(void* buffer, std::size_t size) = 0;
  // One write call: may accept fewer bytes than given (see write_all).
  virtual Result<std::size_t> write(const void* data, std::size_t size) = 0;
  // Moves the position to `offset` bytes from the start.
  virtual Status seek(std::uint64_t offset) = 0;
  // Reads up to `size` bytes from `offset` on, as a seek and a read would;
  // the position afterwards is unspecified. Files of the system do it in one
  // call, for readers that jump about (a delta's base); the default seeks
  // and reads.
  virtual Result<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size);
  virtual Result<std::uint64_t> size() = 0;
  // The file's stamp now. Files of the system override this; the default,
  // for files that live elsewhere, has the size only.
  virtual Result<FileStamp> stamp();
};

// Writes every byte, continuing partial writes and repeating interrupted ones.
// A write that accepts no byte fails with "failed to write whole buffer".
Status write_all(File& file, const void* data, std::size_t size);

// Reads until `size` bytes are in or the file ends, repeating interrupted
// reads; gives how many came (fewer only at the end of the file).
Result<std::size_t> read_up_to(File& file, void* buffer, std::size_t size);

// Bytes held in memory, read as a file (writes fail): a source that must be
// exactly the bytes already checked, not what a path holds by now.
class BytesReader final : public File {
 public:
  explicit BytesReader(std::string_view bytes) : bytes_(bytes) {}
  Result<std::size_t> read(void* buffer, std::size_t size) override;
  Result<std::size_t> write(const void* data, std::size_t size) override;
  Status seek(std::uint64_t offset) override;
  Result<std::uint64_t> size() override { return std::uint64_t{bytes_.size()}; }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// A file that collects what is written to it, in order, in memory.
class BytesWriter final : public File {
 public:
  Result<std::size_t> read(void* buffer, std::size_t size) override;
  Result<std::size_t> write(const void* data, std::size_t size) override;
  Status seek(std::uint64_t offset) override;
  Result<std::uint64_t> size() override { return std::uint64_t{bytes_.size()}; }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace bm
