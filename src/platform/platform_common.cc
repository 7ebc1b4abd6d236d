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
