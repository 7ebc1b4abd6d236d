#include "base/path.h"

namespace bm {

// The build says which system the program is for; nothing else here depends
// on it.
const char kNativeSeparator = static_cast<char>(BM_NATIVE_SEPARATOR);

Path Path::join(std::string_view relative) const {
  if (text_.empty()) return Path(std::string(relative));
  std::string out = text_;
  const char last = out.back();
  if (last != '\\' && last != '/') out += kNativeSeparator;
  out += relative;
  return Path(std::move(out));
}

}  // namespace bm
