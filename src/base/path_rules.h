// The Windows path rules, as pure functions of text. Both targets use them,
// so a path means the same thing to the updater wherever it runs. Nothing
// here touches the file system.
//
// A path is an optional prefix (C:, \\server\share, \\?\..., \\.\...), an
// optional root (a separator right after the prefix or at the start) and a
// list of components. "\" and "/" both separate. Empty and "." components are
// dropped, except a "." that begins a relative path; ".." is kept and
// resolved only by the lexical normalisation.
//
// This is the one owner of these rules: the POSIX layer, extraction, the
// installer and the publisher all ask here.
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

// Splitting: the path's components, prefix and root first when present. The
// views point into p's text, so p must outlive them.
std::vector<Component> path_components(const Path& p);
std::vector<Component> path_components(Path&&) = delete;

// The last component when it is a normal name; none for an empty path, a bare
// prefix or root, or a path that ends in "..".
std::optional<std::string> leaf_name(const Path& p);

// The path without its last component, as text up to the end of the
// component before it; none for an empty path or a bare prefix and/or root.
// The parent of a bare name is the empty path.
std::optional<Path> parent_path(const Path& p);

// Lexical normalisation: the components with every "." dropped and each ".."
// taking the name before it away. A ".." right after a root has nowhere to go
// and is dropped; one with no name before it in a relative path stays. Views
// into p's text, like path_components.
std::vector<Component> normal_components(const Path& p);
std::vector<Component> normal_components(Path&&) = delete;

// The lexical normal form written with "/", as a POSIX system must be given
// the path and as an extracted name lands below its directory: a prefix keeps
// its text with each "\" made "/", a root is one "/", names are joined by
// "/". Empty when nothing is left ("", ".", "a/..").
std::string normal_text(const Path& p);

// Containment: whether `relative`, joined to a directory, names that
// directory or a path below it: no NUL (the system would cut the name there),
// no prefix, no root, and no ".." that climbs above the start.
bool is_contained(const Path& relative);

// Path component equality: same prefix (drive letter without regard to case),
// same root, same components byte for byte.
bool path_components_equal(const Path& a, const Path& b);

// The key of path component equality: two paths have the same key exactly
// when they are equal, so that equality can be a set lookup.
std::string component_key(const Path& p);

// Path component order: components compared from the front, kinds ordered
// prefix < root < "." < ".." < normal, normal names by their unsigned bytes;
// a leading part sorts first. So b\c.txt sorts before b.txt.
bool path_component_less(const Path& a, const Path& b);

}  // namespace bm
