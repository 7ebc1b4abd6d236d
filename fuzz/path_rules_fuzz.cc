// The path rules see install paths, marker entries and archive names.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/path_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = text.find('\0');
  const std::string a = text.substr(0, cut);
  const std::string b = cut == std::string::npos ? a : text.substr(cut + 1);
  const bm::Path p(a);
  (void)bm::leaf_name(p);
  if (std::optional<bm::Path> parent = bm::parent_path(p)) {
    // A parent is a leading part of its path.
    if (a.compare(0, parent->text().size(), parent->text()) != 0) __builtin_trap();
  }
  // Equality is reflexive and symmetric; order is irreflexive and agrees with it.
  if (!bm::path_components_equal(a, a)) __builtin_trap();
  if (bm::path_components_equal(a, b) != bm::path_components_equal(b, a)) __builtin_trap();
  if (bm::path_component_less(a, a)) __builtin_trap();
  const bool lt = bm::path_component_less(a, b);
  const bool gt = bm::path_component_less(b, a);
  if (lt && gt) __builtin_trap();
  if (!lt && !gt && !bm::path_components_equal(a, b)) __builtin_trap();
  return 0;
}
