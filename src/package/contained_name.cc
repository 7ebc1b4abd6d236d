/*
 * Rules out NUL, drive and rooted names first, then walks the components once, tracking the depth
 * below the start.
 */
#include "package/contained_name.h"

#include "base/path_rules.h"

namespace bm {

bool is_contained_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return false;
  }
  if (!name.empty() && is_separator(name[0])) return false;
  int depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      // Tested at every step because the final depth can hide a climb: "a/../../b" goes 1, 0, -1,
      // and "b" would bring it back to 0.
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace bm
