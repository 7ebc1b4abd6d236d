// A file written in many small pieces reaches the system in few large
// writes: the pieces gather in a buffer of fixed size, written out when it
// fills and by close(). The buffer is the caller's, so that one serves a
// whole run of files: memory freshly mapped for every file costs more than
// the system calls saved.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "base/file.h"

namespace bm {

class WriteBehindFile final : public File {
 public:
  // `buffer` must outlive this object and not be empty.
  WriteBehindFile(std::unique_ptr<File> file, std::span<unsigned char> buffer);
  // Drops what is still buffered, unwritten: a failure here could reach no
  // one. Whoever wants the data on disk calls close().
  ~WriteBehindFile() override = default;

  // Accepts bytes into the buffer; a write that fills it writes it out and
  // fails with that write's error. A piece at least as large as the buffer
  // goes straight to the file once the buffer is empty.
  Result<std::size_t> write(const void* data, std::size_t size) override;
  // These write the buffer out first.
  Result<std::size_t> read(void* buffer, std::size_t size) override;
  Status seek(std::uint64_t offset) override;
  Result<std::uint64_t> size() override;

  // Writes out the buffer and closes the file; its error is the failure of
  // the last write. After close() the object holds no file.
  Status close();

 private:
  Status flush();

  std::unique_ptr<File> file_;
  std::span<unsigned char> buffer_;
  std::size_t used_ = 0;
};

}  // namespace bm
