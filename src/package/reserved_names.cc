#include "package/reserved_names.h"

#include <string>

#include "base/unicode.h"

namespace bm {

namespace {

// The first component that is not empty or ".": the name at install_dir's
// top level that the path reaches.
std::string_view top_component(std::string_view relative) {
  for (;;) {
    const std::size_t stop = relative.find_first_of("\\/");
    const std::string_view first = relative.substr(0, stop);
    if (stop == std::string_view::npos || (!first.empty() && first != ".")) return first;
    relative.remove_prefix(stop + 1);
  }
}

}  // namespace

bool is_reserved_name(std::string_view relative) {
  std::string_view name = top_component(relative);
  // Windows drops trailing dots and spaces from a name: ".brackmoss-lock."
  // opens the lock.
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  // Folded as a volume that ignores case folds; the names themselves are
  // ASCII, so every spelling that reaches them folds onto them.
  const std::string top = to_lower_unicode(name);
  const std::string_view prefix = kReservedSetAsidePrefix;
  return top.compare(0, prefix.size(), prefix) == 0 || top == kReservedLockName ||
         top == kReservedRecordName || top == kReservedRecordNewName;
}

}  // namespace bm
