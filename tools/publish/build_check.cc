#include "publish/build_check.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "platform/unicode.h"

namespace bm::publish {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Windows opens a device for these names whatever extension follows, and
// also counts the superscript digits as digits after COM and LPT.
bool is_reserved_device_name(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (const char* device : {"CON", "PRN", "AUX", "NUL"}) {
    if (ascii_iequal(base, device)) return true;
  }
  for (const char* port : {"COM", "LPT"}) {
    if (base.size() < 4 || !ascii_iequal(base.substr(0, 3), port)) continue;
    std::string_view digit = base.substr(3);
    if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') return true;
    if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;
  }
  return false;
}

// Regular file with an execute bit, or a special file, by the host's own
// view; the platform layer has no notion of either.
struct HostKind {
  bool special = false;
  bool executable = false;
  std::uint64_t size = 0;
};

Result<HostKind> host_kind(const Path& p) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::symlink_status(p.text(), ec);
  if (ec) return Error{"stat " + p.text() + ": " + os_error_text(ec.value())};
  HostKind kind;
  kind.special = st.type() != std::filesystem::file_type::regular;
  using std::filesystem::perms;
  kind.executable = (st.permissions() &
                     (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
  if (!kind.special) kind.size = std::filesystem::file_size(p.text(), ec);
  if (ec) return Error{"stat " + p.text() + ": " + os_error_text(ec.value())};
  return kind;
}

}  // namespace

Result<BuildListing> list_build(Platform& os, const Path& root) {
  BuildListing out;
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    const Path dir_path = dir.empty() ? root : root.join(dir);
    Result<std::vector<DirEntry>> entries = os.list_directory(dir_path);
    if (!entries.ok()) return Error{"list " + dir_path.text() + ": " + entries.error()};
    for (const DirEntry& e : entries.value()) {
      const std::string relative = dir.empty() ? e.name : dir + "/" + e.name;
      if (e.kind == EntryKind::kLink) {
        out.links.push_back(relative);
        continue;
      }
      if (e.kind == EntryKind::kDirectory) {
        out.directories.push_back(relative);
        if (e.name.find('\\') == std::string::npos) pending.push_back(relative);
        continue;
      }
      BuildFile file{relative, false, 0};
      if (e.name.find('\\') == std::string::npos) {
        Result<HostKind> kind = host_kind(root.join(relative));
        if (!kind.ok()) return kind.error_value();
        if (kind.value().special) {
          out.specials.push_back(relative);
          continue;
        }
        file.executable = kind.value().executable;
        file.size = kind.value().size;
      }
      out.files.push_back(std::move(file));
    }
  }
  return out;
}

std::optional<std::string> windows_name_problem(std::string_view name) {
  if (!is_valid_utf8(name)) return "name is not valid UTF-8";
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
      return "name holds a character Windows forbids";
    }
  }
  // Windows drops them when it opens the file, so the name would change.
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
    return "name ends in a dot or a space";
  }
  if (is_reserved_device_name(name)) return "reserved device name";
  return std::nullopt;
}

std::vector<std::string> build_problems(const BuildListing& build,
                                        const std::optional<std::string>& exe) {
  std::vector<std::string> problems;
  auto add_sorted = [&problems](std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    problems.insert(problems.end(), lines.begin(), lines.end());
  };
  auto shown = [](const std::string& relative) { return utf8_lossy(relative); };

  std::vector<std::string> lines;
  for (const std::string& p : build.links) lines.push_back("symbolic link: " + shown(p));
  add_sorted(std::move(lines));
  lines = {};
  for (const std::string& p : build.specials) lines.push_back("not a regular file: " + shown(p));
  add_sorted(std::move(lines));

  // Every name, files and directories alike, is checked once as the leaf of
  // its own relative path; the marker joins the case check as a top-level file.
  std::vector<std::string> names = build.directories;
  for (const BuildFile& f : build.files) names.push_back(f.relative);
  lines = {};
  std::map<std::string, std::vector<std::string>> by_folded;
  for (const std::string& p : names) {
    const std::size_t slash = p.rfind('/');
    const std::string_view leaf =
        std::string_view(p).substr(slash == std::string::npos ? 0 : slash + 1);
    if (std::optional<std::string> problem = windows_name_problem(leaf)) {
      lines.push_back(*problem + ": " + shown(p));
      continue;
    }
    if (is_valid_utf8(p)) by_folded[to_lower_unicode(p)].push_back(p);
  }
  add_sorted(std::move(lines));

  lines = {};
  bool marker_in_build = false;
  auto& marker_group = by_folded[to_lower_unicode(kMarkerName)];
  for (const std::string& p : marker_group) marker_in_build = marker_in_build || p == kMarkerName;
  if (!marker_in_build) marker_group.push_back(kMarkerName);
  for (auto& [folded, group] : by_folded) {
    if (group.size() < 2) continue;
    std::sort(group.begin(), group.end());
    std::string line = "names differ only in letter case:";
    for (std::size_t i = 0; i < group.size(); ++i) line += (i == 0 ? " " : ", ") + group[i];
    lines.push_back(line);
  }
  add_sorted(std::move(lines));

  // The marker reader trims white space from each line and skips lines that
  // start with "#": such a file would be installed but never owned.
  lines = {};
  for (const BuildFile& f : build.files) {
    if (!is_valid_utf8(f.relative)) continue;
    if (f.relative.front() == '#' || trim_unicode_white_space(f.relative) != f.relative) {
      lines.push_back("name the install marker cannot list: " + f.relative);
    }
  }
  add_sorted(std::move(lines));

  if (marker_in_build) {
    problems.push_back(std::string("build already holds the install marker: ") + kMarkerName);
  }
  if (exe) {
    const bool found = std::any_of(build.files.begin(), build.files.end(),
                                   [&exe](const BuildFile& f) { return f.relative == *exe; });
    if (!found) problems.push_back("executable missing at the build's top level: " + *exe);
  }
  return problems;
}

std::string make_install_marker(const std::vector<std::string>& relative_paths) {
  std::string text = std::string(kMarkerHeader) + "\n";
  for (const std::string& p : relative_paths) text += p + "\n";
  return text;
}

}  // namespace bm::publish
