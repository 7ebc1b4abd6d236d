// The parts of the platform layer that are the same on every system.
#include "platform/path.h"
#include "platform/platform.h"

namespace bm {

Path Path::join(std::string_view relative) const {
  if (text_.empty()) return Path(std::string(relative));
  std::string out = text_;
  const char last = out.back();
  if (last != '\\' && last != '/') out += kNativeSeparator;
  out += relative;
  return Path(std::move(out));
}

Result<FileStamp> File::stamp() {
  Result<std::uint64_t> bytes = size();
  if (!bytes.ok()) return bytes.error_value();
  return FileStamp{bytes.value(), 0};
}

Status write_all(File& file, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    Result<std::size_t> n = file.write(p, size);
    if (!n.ok()) {
      if (n.error_kind() == ErrorKind::kInterrupted) continue;
      return n.error_value();
    }
    if (n.value() == 0) return Error{"failed to write whole buffer"};
    p += n.value();
    size -= n.value();
  }
  return success();
}

Result<std::string> read_whole_file(Platform& os, const Path& p) {
  Result<std::unique_ptr<File>> file = os.open_read(p);
  if (!file.ok()) return file.error_value();
  std::string bytes;
  char buffer[8192];
  for (;;) {
    Result<std::size_t> n = file.value()->read(buffer, sizeof buffer);
    if (!n.ok()) {
      if (n.error_kind() == ErrorKind::kInterrupted) continue;
      return n.error_value();
    }
    if (n.value() == 0) return bytes;
    bytes.append(buffer, n.value());
  }
}

}  // namespace bm
