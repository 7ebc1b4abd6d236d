// The Windows path rules, as pure functions of text. Both targets use them,
// so a path means the same thing to the updater wherever it runs. Nothing
// here touches the file system.
//
// A path is an optional prefix (C:, \\server\share, \\?\..., \\.\...), an
// optional root (a separator right after the prefix or at the start) and a
// list of components. "\" and "/" both separate. Empty and "." components are
// dropped, except a "." that begins a relative path; ".." is kept and never
// resolved.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"

namespace bm {

enum class ComponentKind { kPrefix, kRoot, kCurDir, kParentDir, kNormal };

struct Component {
  ComponentKind kind;
  std::string_view text;  // a view into the parsed path's text
};

inline bool is_separator(char c) { return c == '\\' || c == '/'; }

// Splits `text` into its components, prefix and root first when present.
std::vector<Component> path_components(std::string_view text);

// The last component when it is a normal name; none for an empty path, a bare
// prefix or root, or a path that ends in "..".
std::optional<std::string> leaf_name(const Path& p);

// The path without its last component, as text up to the end of the
// component before it; none for an empty path or a bare prefix and/or root.
// The parent of a bare name is the empty path.
std::optional<Path> parent_path(const Path& p);

// Path component equality: same prefix (drive letter without regard to case),
// same root, same components byte for byte.
bool path_components_equal(std::string_view a, std::string_view b);

// Path component order: components compared from the front, kinds ordered
// prefix < root < "." < ".." < normal, normal names by their unsigned bytes;
// a leading part sorts first. So b\c.txt sorts before b.txt.
bool path_component_less(std::string_view a, std::string_view b);

}  // namespace bm
