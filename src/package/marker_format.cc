#include "package/marker_format.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "base/path_rules.h"
#include "base/text.h"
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
  // Trimming must change nothing: " a.txt" would read back as "a.txt", which is another file.
  return relative.front() != '#' && trim_unicode_white_space(relative) == relative;
}

namespace {

enum class Format { kNone, kOne, kTwo };

// Calls `line` for each trimmed line after the header that is not blank or
// a comment, until it gives false; the marker's format, or none when the
// header is not one.
template <typename OnLine>
Format visit_marker_lines(std::string_view bytes, OnLine line) {
  Format format = Format::kNone;
  std::size_t start = 0;
  // The empty remainder after a final LF is not a line.
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    // A CR before the LF belongs to the line break; trimming drops it.
    const std::string_view text = trim_unicode_white_space(bytes.substr(start, end - start));
    // Without a final LF this goes one past the end: a lone 19-byte header gives end 19 and start
    // 20, and the loop stops.
    start = end + 1;
    // The header must be the very first line; a blank line or a comment before it already gives
    // none.
    if (format == Format::kNone) {
      if (text == kInstallMarkerHeader) {
        format = Format::kOne;
      } else if (text == kInstallMarkerHeader2) {
        format = Format::kTwo;
      } else {
        return Format::kNone;
      }
      continue;
    }
    if (text.empty() || text.front() == '#') continue;
    // Stopping early still returns the format, so a callback that stops because of an error has to
    // record that itself.
    if (!line(text)) break;
  }
  return format;
}

// `relative` points into the marker's bytes, so a line must not outlive them.
struct FormatTwoLine {
  std::string_view relative;
  std::optional<FileSum> sum;
};

std::optional<FormatTwoLine> parse_format_two_line(std::string_view text) {
  const std::vector<std::string_view> fields = split_tabs(text);
  // The line is already trimmed, tabs included, so one with an empty path has lost its last tab
  // and splits into two fields.
  if (fields.size() != 3) return std::nullopt;
  const std::string_view size = fields[0];
  const std::string_view digest = fields[1];
  FormatTwoLine out{fields[2], std::nullopt};
  if (!is_acceptable_marker_entry(out.relative)) return std::nullopt;
  if (size == "-" && digest == "-") {
    if (out.relative != kInstallMarkerName) return std::nullopt;
    return out;
  }
  FileSum sum;
  // The largest 64-bit value has 20 digits. The digit check keeps out signs and spaces.
  if (size.empty() || size.size() > 20 ||
      !std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Twenty digits can still overflow: 99999999999999999999 passes the length check and is refused
  // here as out of range.
  const auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), sum.size);
  if (error != std::errc() || end != size.data() + size.size()) return std::nullopt;
  if (!parse_lower_hex(digest, sum.sha256)) return std::nullopt;
  out.sum = sum;
  return out;
}

// Whether two of `paths` are one path by their components. A marker of
// 100,000 lines is read while the update holds its own list of the files:
// each path costs a hash and a view here, where a set of their keys would
// cost a node and a copy of each, so a key is made only where hashes meet.
bool lists_a_path_twice(std::vector<std::pair<std::uint64_t, std::string_view>>& paths) {
  std::sort(paths.begin(), paths.end());
  for (std::size_t i = 0; i + 1 < paths.size(); ++i) {
    const std::string key = component_key(Path(std::string(paths[i].second)));
    for (std::size_t j = i + 1; j < paths.size() && paths[j].first == paths[i].first; ++j) {
      if (component_key(Path(std::string(paths[j].second))) == key) return true;
    }
  }
  return false;
}

// The format 2 lines in order; false when one is malformed or a path comes
// twice, which is known only once every line has been seen.
template <typename OnLine>
bool visit_format_two(std::string_view bytes, OnLine on_line) {
  bool sound = true;
  std::vector<std::pair<std::uint64_t, std::string_view>> paths;
  const Format format = visit_marker_lines(bytes, [&](std::string_view text) {
    std::optional<FormatTwoLine> parsed = parse_format_two_line(text);
    if (!parsed) {
      sound = false;
      return false;
    }
    paths.emplace_back(std::hash<std::string>{}(component_key(Path(std::string(parsed->relative)))),
                       parsed->relative);
    on_line(*parsed);
    return true;
  });
  return format == Format::kTwo && sound && !lists_a_path_twice(paths);
}

}  // namespace

std::optional<std::vector<std::string>> format_one_marker_lines(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  std::vector<std::string> lines;
  const Format format = visit_marker_lines(bytes, [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  if (format != Format::kOne) return std::nullopt;
  return lines;
}

MarkerEntries parse_install_marker(std::string_view bytes, const KeepEntry& keep,
                                   std::size_t* accepted) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  // Counted first: the list is held through the whole update, so it gets no
  // spare capacity.
  const auto held = [&keep](std::string_view entry) { return !keep || keep(entry); };
  std::size_t count = 0;
  std::size_t all = 0;
  const auto counted = [&](std::string_view entry) {
    ++all;
    if (held(entry)) ++count;
  };
  Format format = visit_marker_lines(bytes, [&](std::string_view line) {
    if (is_acceptable_marker_entry(line)) counted(line);
    return true;
  });
  if (format == Format::kNone) return std::nullopt;
  std::vector<std::string> entries;
  if (format == Format::kOne) {
    entries.reserve(count);
    visit_marker_lines(bytes, [&](std::string_view line) {
      if (is_acceptable_marker_entry(line) && held(line)) entries.emplace_back(line);
      return true;
    });
    if (accepted) *accepted = all;
    return entries;
  }
  count = 0;
  all = 0;
  if (!visit_format_two(bytes, [&](const FormatTwoLine& line) { counted(line.relative); })) {
    return std::nullopt;
  }
  entries.reserve(count);
  visit_format_two(bytes, [&](const FormatTwoLine& line) {
    if (held(line.relative)) entries.emplace_back(line.relative);
  });
  if (accepted) *accepted = all;
  return entries;
}

MarkerFiles parse_install_marker_files(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  std::size_t count = 0;
  // This walk settles whether the marker is sound, so the result of the second one can be ignored.
  // A header with no lines gives an empty list, not none.
  if (!visit_format_two(bytes, [&](const FormatTwoLine&) { ++count; })) return std::nullopt;
  std::vector<MarkerFile> files;
  files.reserve(count);
  visit_format_two(bytes, [&](const FormatTwoLine& line) {
    files.push_back({std::string(line.relative), line.sum});
  });
  return files;
}

std::string make_install_marker(const std::vector<std::string>& relative_paths) {
  std::string text = std::string(kInstallMarkerHeader) + "\n";
  // Paths go in unchecked: "#a" would read back as a comment, so ask marker_can_list before
  // listing a path.
  for (const std::string& p : relative_paths) text += p + "\n";
  return text;
}

std::string make_install_marker_v2(const std::vector<MarkerFile>& files,
                                   std::optional<std::uint64_t> release_order) {
  std::string text = std::string(kInstallMarkerHeader2) + "\n";
  if (release_order) text += kReleaseOrderPrefix + std::to_string(*release_order) + "\n";
  for (const MarkerFile& f : files) {
    if (f.sum) {
      text += std::to_string(f.sum->size) + "\t" + lower_hex(f.sum->sha256) + "\t";
    } else {
      text += "-\t-\t";
    }
    text += f.relative + "\n";
  }
  return text;
}

std::optional<std::uint64_t> marker_release_order(std::string_view bytes) {
  const std::size_t first_end = bytes.find('\n');
  if (first_end == std::string_view::npos) return std::nullopt;
  const std::string_view header = trim_unicode_white_space(bytes.substr(0, first_end));
  if (header != kInstallMarkerHeader && header != kInstallMarkerHeader2) return std::nullopt;
  std::string_view line = bytes.substr(first_end + 1);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string_view prefix = kReleaseOrderPrefix;
  if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view digits = line.substr(prefix.size());
  std::uint64_t order = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), order);
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0') || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return order;
}

}  // namespace bm
