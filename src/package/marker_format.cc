#include "package/marker_format.h"

#include "base/path_rules.h"
#include "base/unicode.h"

namespace bm {

bool is_acceptable_marker_entry(std::string_view entry) {
  // The system would cut the path at a NUL and name some other file.
  if (entry.find('\0') != std::string_view::npos) return false;
  const Path path{std::string(entry)};
  const std::vector<Component> components = path_components(path);
  if (components.empty()) return false;
  for (const Component& c : components) {
    if (c.kind != ComponentKind::kNormal) return false;
  }
  return true;
}

bool marker_can_list(std::string_view relative) {
  return relative.front() != '#' && trim_unicode_white_space(relative) == relative;
}

namespace {

// Calls `entry` for each entry of a marker; false when the text is not a
// marker at all.
template <typename OnEntry>
bool visit_marker_entries(std::string_view bytes, OnEntry entry) {
  bool header_seen = false;
  std::size_t start = 0;
  // The empty remainder after a final LF is not a line.
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    // A CR before the LF belongs to the line break; trimming drops it.
    const std::string_view line = trim_unicode_white_space(bytes.substr(start, end - start));
    start = end + 1;
    if (!header_seen) {
      if (line != kInstallMarkerHeader) return false;
      header_seen = true;
      continue;
    }
    if (line.empty() || line.front() == '#') continue;
    if (is_acceptable_marker_entry(line)) entry(line);
  }
  return header_seen;
}

}  // namespace

MarkerEntries parse_install_marker(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  // Counted first: the list is held through the whole update, so it gets no
  // spare capacity.
  std::size_t count = 0;
  if (!visit_marker_entries(bytes, [&](std::string_view) { ++count; })) return std::nullopt;
  std::vector<std::string> entries;
  entries.reserve(count);
  visit_marker_entries(bytes, [&](std::string_view line) { entries.emplace_back(line); });
  return entries;
}

std::string make_install_marker(const std::vector<std::string>& relative_paths) {
  std::string text = std::string(kInstallMarkerHeader) + "\n";
  for (const std::string& p : relative_paths) text += p + "\n";
  return text;
}

}  // namespace bm
