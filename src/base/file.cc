#include "base/file.h"

namespace bm {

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

}  // namespace bm
