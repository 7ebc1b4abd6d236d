// The path rules see install paths, marker entries and archive names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/path_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = text.find('\0');
  const std::string a = text.substr(0, cut);
  const std::string b = cut == std::string::npos ? a : text.substr(cut + 1);
  const bm::Path p(a);
  const bm::Path q(b);
  (void)bm::leaf_name(p);
  if (std::optional<bm::Path> parent = bm::parent_path(p)) {
    // A parent is a leading part of its path.
    if (a.compare(0, parent->text().size(), parent->text()) != 0) __builtin_trap();
  }
  // Equality is reflexive and symmetric; order is irreflexive and agrees with it.
  if (!bm::path_components_equal(p, p)) __builtin_trap();
  if (bm::path_components_equal(p, q) != bm::path_components_equal(q, p)) __builtin_trap();
  if (bm::path_component_less(p, p)) __builtin_trap();
  const bool lt = bm::path_component_less(p, q);
  const bool gt = bm::path_component_less(q, p);
  if (lt && gt) __builtin_trap();
  if (!lt && !gt && !bm::path_components_equal(p, q)) __builtin_trap();
  // The key is equality's own: equal keys exactly for equal paths.
  if ((bm::component_key(p) == bm::component_key(q)) != bm::path_components_equal(p, q)) {
    __builtin_trap();
  }
  // The normal form has no "." and no ".." after a name or a root.
  const std::vector<bm::Component> normal = bm::normal_components(p);
  for (std::size_t i = 0; i < normal.size(); ++i) {
    if (normal[i].kind == bm::ComponentKind::kCurDir) __builtin_trap();
    if (normal[i].kind == bm::ComponentKind::kParentDir && i > 0 &&
        (normal[i - 1].kind == bm::ComponentKind::kNormal ||
         normal[i - 1].kind == bm::ComponentKind::kRoot)) {
      __builtin_trap();
    }
  }
  return 0;
}
