/*
 * Parses path text once into a typed prefix, a root and components, and derives names, parents,
 * normal forms, containment, equality and order from that list. Equality and order must be kept in
 * step: component_key encodes just what compare_component looks at, so a change to one needs the
 * same change in the other. Component texts are views into the parsed path, while a prefix's key
 * is an owned, normalised copy.
 */
#include "base/path_rules.h"

#include <algorithm>
#include <cctype>

namespace bm {

namespace {

// The order of the kinds matters: compare_component sorts differing prefixes by it, and
// component_key writes the number as a single character.
enum class PrefixKind { kNone, kDisk, kVerbatimDisk, kVerbatimUnc, kVerbatim, kDevice, kUnc };

// A parsed prefix. `len` is how many bytes of the text it spans; `key` is what
// equality and order compare (the drive letter upper-cased, separators of a
// UNC prefix normalised).
struct Prefix {
  PrefixKind kind = PrefixKind::kNone;
  std::size_t len = 0;
  std::string key;
};

// Reads one component from `pos` up to the next separator ("\" only when
// `verbatim`). Gives the end position.
std::size_t next_component_end(std::string_view s, std::size_t pos, bool verbatim) {
  while (pos < s.size() && !(verbatim ? s[pos] == '\\' : is_separator(s[pos]))) ++pos;
  return pos;
}

bool is_drive(std::string_view s, std::size_t pos) {
  return pos + 1 < s.size() && std::isalpha(static_cast<unsigned char>(s[pos])) != 0 &&
         s[pos + 1] == ':';
}

std::string drive_key(char letter) {
  return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))) + ":";
}

Prefix parse_prefix(std::string_view s) {
  Prefix p;
  if (s.size() >= 2 && is_separator(s[0]) && is_separator(s[1])) {
    // Extended-length paths mean something else with "/" in them, so only the
    // exact "\\?\" form counts.
    if (s.substr(0, 4) == "\\\\?\\") {
      if (s.substr(4, 4) == "UNC\\") {
        std::size_t server_end = next_component_end(s, 8, true);
        // Without a separator after the server there is no share: \\?\UNC\srv gives share_end
        // equal to server_end, and the min calls below keep the second substr in range and empty.
        std::size_t share_end =
            server_end < s.size() ? next_component_end(s, server_end + 1, true) : server_end;
        p.kind = PrefixKind::kVerbatimUnc;
        p.len = share_end;
        p.key = std::string(s.substr(8, server_end - 8)) + "\\" +
                std::string(s.substr(std::min(server_end + 1, s.size()),
                                     share_end - std::min(server_end + 1, share_end)));
        return p;
      }
      // \\?\C:\x has a disk prefix of 6 bytes. In \\?\C:x more text follows the colon, so it
      // becomes a plain verbatim prefix with the key C:x.
      if (is_drive(s, 4) && (s.size() == 6 || s[6] == '\\')) {
        p.kind = PrefixKind::kVerbatimDisk;
        p.len = 6;
        p.key = drive_key(s[4]);
        return p;
      }
      p.kind = PrefixKind::kVerbatim;
      p.len = next_component_end(s, 4, true);
      p.key = std::string(s.substr(4, p.len - 4));
      return p;
    }
    if (s.size() >= 4 && s[2] == '.' && is_separator(s[3])) {
      p.kind = PrefixKind::kDevice;
      p.len = next_component_end(s, 4, false);
      p.key = std::string(s.substr(4, p.len - 4));
      return p;
    }
    std::size_t server_end = next_component_end(s, 2, false);
    if (server_end == 2 || server_end >= s.size()) return p;
    std::size_t share_end = next_component_end(s, server_end + 1, false);
    if (share_end == server_end + 1) return p;
    p.kind = PrefixKind::kUnc;
    p.len = share_end;
    p.key = std::string(s.substr(2, server_end - 2)) + "\\" +
            std::string(s.substr(server_end + 1, share_end - server_end - 1));
    return p;
  }
  if (is_drive(s, 0)) {
    p.kind = PrefixKind::kDisk;
    p.len = 2;
    p.key = drive_key(s[0]);
  }
  return p;
}

struct Parsed {
  Prefix prefix;
  std::vector<Component> components;  // prefix and root included
};

Parsed parse(std::string_view s) {
  Parsed out;
  out.prefix = parse_prefix(s);
  std::size_t pos = out.prefix.len;
  const bool verbatim = out.prefix.kind == PrefixKind::kVerbatim ||
                        out.prefix.kind == PrefixKind::kVerbatimDisk ||
                        out.prefix.kind == PrefixKind::kVerbatimUnc;
  auto sep_at = [&](std::size_t i) {
    return i < s.size() && (verbatim ? s[i] == '\\' : is_separator(s[i]));
  };
  if (out.prefix.kind != PrefixKind::kNone) {
    out.components.push_back({ComponentKind::kPrefix, s.substr(0, pos)});
  }
  const bool physical_root = sep_at(pos);
  const bool implicit_root =
      out.prefix.kind == PrefixKind::kUnc || out.prefix.kind == PrefixKind::kDevice;
  if (physical_root || implicit_root) {
    // An implied root has empty text that still points at pos within s; parent_path relies on that
    // pointer.
    out.components.push_back({ComponentKind::kRoot, s.substr(pos, physical_root ? 1 : 0)});
  }
  // A drive alone is relative to a current directory, so C:.\a keeps its "."; the other prefixes
  // count as rooted and drop it.
  const bool has_root = physical_root || (out.prefix.kind != PrefixKind::kNone &&
                                          out.prefix.kind != PrefixKind::kDisk);
  bool first = true;
  while (pos <= s.size()) {
    while (sep_at(pos)) ++pos;
    if (pos >= s.size()) break;
    std::size_t end = next_component_end(s, pos, verbatim);
    std::string_view c = s.substr(pos, end - pos);
    if (c == ".") {
      // Only a "." that begins a relative path is kept.
      if (first && !has_root) out.components.push_back({ComponentKind::kCurDir, c});
    } else if (c == "..") {
      out.components.push_back({ComponentKind::kParentDir, c});
    } else {
      out.components.push_back({ComponentKind::kNormal, c});
    }
    first = false;
    pos = end;
  }
  return out;
}

// Compares two components of the same kind; for prefixes by their keys.
int compare_component(const Component& a, const Component& b, const Parsed& pa, const Parsed& pb) {
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  std::string_view x = a.text;
  std::string_view y = b.text;
  if (a.kind == ComponentKind::kPrefix) {
    if (pa.prefix.kind != pb.prefix.kind) return pa.prefix.kind < pb.prefix.kind ? -1 : 1;
    x = pa.prefix.key;
    y = pb.prefix.key;
  } else if (a.kind != ComponentKind::kNormal) {
    // Root, "." and ".." are equal by kind alone, so "\" matches "/" and also the empty text of an
    // implied root.
    return 0;
  }
  // std::string_view compares chars through char_traits<char>, which orders
  // as unsigned char, so UTF-8 bytes compare as unsigned.
  int c = x.compare(y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_paths(std::string_view a, std::string_view b) {
  Parsed pa = parse(a);
  Parsed pb = parse(b);
  std::size_t n = std::min(pa.components.size(), pb.components.size());
  for (std::size_t i = 0; i < n; ++i) {
    int c = compare_component(pa.components[i], pb.components[i], pa, pb);
    if (c != 0) return c;
  }
  if (pa.components.size() == pb.components.size()) return 0;
  return pa.components.size() < pb.components.size() ? -1 : 1;
}

}  // namespace

std::vector<Component> path_components(const Path& p) { return parse(p.text()).components; }

std::optional<std::string> leaf_name(const Path& p) {
  std::vector<Component> cs = path_components(p);
  if (cs.empty() || cs.back().kind != ComponentKind::kNormal) return std::nullopt;
  return std::string(cs.back().text);
}

std::optional<Path> parent_path(const Path& p) {
  // This must be a reference to the very string the components view, because the end offset below
  // is a difference of their data pointers.
  const std::string& s = p.text();
  std::vector<Component> cs = path_components(p);
  if (cs.empty()) return std::nullopt;
  const ComponentKind last = cs.back().kind;
  if (last == ComponentKind::kPrefix || last == ComponentKind::kRoot) return std::nullopt;
  cs.pop_back();
  if (cs.empty()) return Path();
  const Component& before = cs.back();
  std::size_t end = static_cast<std::size_t>(before.text.data() - s.data()) + before.text.size();
  return Path(s.substr(0, end));
}

std::vector<Component> normal_components(const Path& p) {
  std::vector<Component> out;
  for (const Component& c : path_components(p)) {
    if (c.kind == ComponentKind::kCurDir) continue;
    // Only a name can be taken away. At the start, after a bare drive or after another ".." the
    // component is kept: a\..\..\b becomes ..\b, while \..\b becomes \b.
    if (c.kind == ComponentKind::kParentDir && !out.empty()) {
      if (out.back().kind == ComponentKind::kNormal) {
        out.pop_back();
        continue;
      }
      if (out.back().kind == ComponentKind::kRoot) continue;
    }
    out.push_back(c);
  }
  return out;
}

std::string normal_text(const Path& p) {
  std::string out;
  bool need_separator = false;
  for (const Component& c : normal_components(p)) {
    if (c.kind == ComponentKind::kPrefix) {
      out.append(c.text);
      std::replace(out.begin(), out.end(), '\\', '/');
      need_separator = false;
    } else if (c.kind == ComponentKind::kRoot) {
      out.push_back('/');
      // No separator follows a root or a prefix, so C:\a becomes C:/a and C:a stays relative to
      // its drive.
      need_separator = false;
    } else {
      if (need_separator) out.push_back('/');
      out.append(c.text);
      need_separator = true;
    }
  }
  return out;
}

bool is_contained(const Path& relative) {
  if (relative.text().find('\0') != std::string::npos) return false;
  int depth = 0;
  for (const Component& c : path_components(relative)) {
    switch (c.kind) {
      case ComponentKind::kPrefix:
      case ComponentKind::kRoot:
        return false;
      case ComponentKind::kCurDir:
        break;
      case ComponentKind::kParentDir:
        // The depth is tested at each step, not at the end: ..\a would finish at 0 but has left
        // the directory on the way, whereas a\..\b runs 1, 0, 1 and passes.
        if (--depth < 0) return false;
        break;
      case ComponentKind::kNormal:
        ++depth;
        break;
    }
  }
  return true;
}

// C:\a gives 03:1C:10:41:a, that is prefix kind 0 with 3 bytes (drive kind 1 and C:), root kind 1
// with none, and normal kind 4 with 1 byte. c:/a gives the same key, as drive_key upper-cases the
// letter and a root's text is left out.
std::string component_key(const Path& p) {
  const Parsed parsed = parse(p.text());
  std::string key;
  // Each component as its kind and its length-prefixed text, so that no two
  // component lists can run together into one key.
  auto add = [&key](ComponentKind kind, std::string_view text) {
    key += static_cast<char>('0' + static_cast<int>(kind));
    key += std::to_string(text.size());
    key += ':';
    key += text;
  };
  for (const Component& c : parsed.components) {
    if (c.kind == ComponentKind::kPrefix) {
      // Prefixes compare by kind and key, like compare_component does.
      add(c.kind, std::string(1, static_cast<char>('0' + static_cast<int>(parsed.prefix.kind))) +
                      parsed.prefix.key);
    } else if (c.kind == ComponentKind::kNormal) {
      add(c.kind, c.text);
    } else {
      add(c.kind, {});
    }
  }
  return key;
}

bool path_components_equal(const Path& a, const Path& b) {
  return component_key(a) == component_key(b);
}

bool path_component_less(const Path& a, const Path& b) {
  return compare_paths(a.text(), b.text()) < 0;
}

}  // namespace bm
