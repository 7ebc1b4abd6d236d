// The parts of the platform layer that are the same on every system.
#include "platform/platform.h"

namespace bm {

Status Platform::write_durably(const Path& p, std::string_view bytes) {
  bool given = false;
  return write_durably(p, [&]() -> std::string_view {
    if (given) return {};
    given = true;
    return bytes;
  });
}

Result<std::unique_ptr<File>> Platform::open_read_regular(const Path& p) {
  const std::optional<EntryKind> kind = entry_kind(p);
  if (!kind) return Error{"no such file", ErrorKind::kNotFound};
  if (*kind != EntryKind::kFile) return Error{"not a regular file"};
  return open_read(p);
}

Result<std::string> read_whole_file(Platform& os, const Path& p) {
  Result<std::unique_ptr<File>> file = os.open_read(p);
  if (!file.ok()) return file.error_value();
  std::string bytes;
  // Sized once where the size is known: a text grown by doubling holds up
  // to twice its size.
  Result<std::uint64_t> size = file.value()->size();
  if (size.ok() && size.value() < (std::uint64_t{1} << 31)) {
    bytes.reserve(static_cast<std::size_t>(size.value()));
  }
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
