// Archive entry names decide where extraction writes. A name that the
// containment test passes must stay inside the staging directory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "package/contained_name.h"

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Calls `visit` with each component of `path` between separators (either
// one), the empty ones too.
template <typename Visit>
void each_component(std::string_view path, Visit visit) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_sep(path[end])) ++end;
    visit(path.substr(start, end - start));
    start = end + 1;
  }
}

// Resolves `name` against a base `depth` directories deep, the way the
// Windows path layer does lexically: both separators split, empty and "."
// components vanish, ".." goes up one level. Gives the lowest depth reached
// relative to the base; below 0 means the path left it.
int lowest_depth(std::string_view name) {
  int depth = 0;
  int lowest = 0;
  each_component(name, [&](std::string_view part) {
    if (part == "..") {
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (depth < lowest) lowest = depth;
  });
  return lowest;
}

// Whether the name would mean anything but a path below the base once joined:
// a drive, a root, a share or device prefix, or a NUL that ends the name early.
bool has_prefix_or_nul(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return true;
  if (!name.empty() && is_sep(name[0])) return true;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  return name.size() >= 2 && letter(name[0]) && name[1] == ':';
}

// The components of `path` after lexical resolution, as the Windows path
// layer does it: both separators split, empty and "." components vanish, and
// ".." removes the component before it (at the root it stays at the root).
std::vector<std::string_view> resolve(std::string_view path) {
  std::vector<std::string_view> parts;
  each_component(path, [&](std::string_view part) {
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
  });
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const bool contained = bm::is_contained_name(name);
  if (!contained) {
    // Refusing more than what could escape would drop files a build ships.
    if (!has_prefix_or_nul(name) && lowest_depth(name) >= 0) __builtin_trap();
    return 0;
  }
  // A passing name is a plain relative name ...
  if (has_prefix_or_nul(name)) __builtin_trap();
  // ... and joined to the staging directory it resolves to that directory or
  // a path below it.
  const std::string base = "C:\\Temp\\brackmoss-update-7";
  const std::vector<std::string_view> base_parts = resolve(base);
  const std::string joined = base + "\\" + std::string(name);
  const std::vector<std::string_view> parts = resolve(joined);
  if (parts.size() < base_parts.size()) __builtin_trap();
  for (std::size_t i = 0; i < base_parts.size(); ++i) {
    if (parts[i] != base_parts[i]) __builtin_trap();
  }
  return 0;
}
