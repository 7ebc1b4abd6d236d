/*
 * Lists a build folder and reports what would keep it from being packaged or installed properly.
 * list_build does the disk access and sorts what it finds into files, directories, links and
 * special files; build_problems then works on that listing alone. Lines are sorted within each
 * kind of problem, so the report does not depend on the order in which the system lists a folder.
 */
#include "publish/build_check.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "base/unicode.h"
#include "package/marker_format.h"
#include "package/reserved_names.h"
#include "package/windows_names.h"

namespace bm::publish {

namespace {

// Regular file with an execute bit, or a special file, by the host's own
// view; the platform layer has no notion of either.
struct HostKind {
  bool special = false;
  bool executable = false;
  std::uint64_t size = 0;
};

// Uses symlink_status, which does not follow a link, so the answer is about the name itself and
// not about a target elsewhere.
Result<HostKind> host_kind(const Path& p) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::symlink_status(p.text(), ec);
  if (ec) return Error{"stat " + p.text() + ": " + os_error_text(ec.value())};
  HostKind kind;
  kind.special = st.type() != std::filesystem::file_type::regular;
  using std::filesystem::perms;
  // One execute bit of the three is enough: mode 0644 gives false, 0755 and 0100 give true.
  kind.executable = (st.permissions() &
                     (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
  // A size is asked for only from a regular file. For a special file ec is still clear from the
  // test above, so the next check passes and size stays 0.
  if (!kind.special) kind.size = std::filesystem::file_size(p.text(), ec);
  if (ec) return Error{"stat " + p.text() + ": " + os_error_text(ec.value())};
  return kind;
}

}  // namespace

Result<BuildListing> list_build(Platform& os, const Path& root) {
  BuildListing out;
  // Folders still to list, relative to the root, with "" for the root itself. A stack in place of
  // recursion keeps deep trees off the call stack.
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
        // Links are recorded but not entered, so a link to a folder above cannot make the walk run
        // in circles.
        out.links.push_back(relative);
        continue;
      }
      if (e.kind == EntryKind::kDirectory) {
        out.directories.push_back(relative);
        // A folder with a backslash in its name is listed, but nothing below it is.
        if (e.name.find('\\') == std::string::npos) pending.push_back(relative);
        continue;
      }
      BuildFile file{relative, false, 0};
      // A file with a backslash in its name is not looked up on the host: it stays in files with
      // size 0 and no execute bit.
      if (e.name.find('\\') == std::string::npos) {
        Result<HostKind> kind = host_kind(root.join(relative));
        // One failed lookup ends the whole listing, so a caller never gets a partial one as a
        // success.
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

BuildProblems build_problems(const BuildListing& build, const std::optional<std::string>& exe) {
  BuildProblems result;
  std::vector<std::string>& problems = result.lines;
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

  // The updater refuses a build that ships one of its own names; the first
  // name of the path found, so that a whole folder of them is one line.
  lines = {};
  for (const std::string& p : build.directories) {
    if (is_reserved_name(p) && p.find('/') == std::string::npos) {
      lines.push_back("name the updater keeps for itself: " + shown(p));
    }
  }
  for (const BuildFile& f : build.files) {
    if (is_reserved_name(f.relative) && f.relative.find('/') == std::string::npos) {
      lines.push_back("name the updater keeps for itself: " + shown(f.relative));
    }
  }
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
    // A name with a problem of its own gets that line only and stays out of the case check.
    if (std::optional<std::string> problem = windows_name_problem(leaf)) {
      lines.push_back(*problem + ": " + shown(p));
      continue;
    }
    // The whole path is folded, not just the leaf: "Data/x" and "data/x" meet in one group, "a/x"
    // and "b/X" do not.
    if (is_valid_utf8(p)) by_folded[to_lower_unicode(p)].push_back(p);
  }
  add_sorted(std::move(lines));

  lines = {};
  bool marker_in_build = false;
  // operator[] creates the group if no name in the build folds to the marker's, so the marker can
  // be added below in either case.
  auto& marker_group = by_folded[to_lower_unicode(kInstallMarkerName)];
  for (const std::string& p : marker_group)
    marker_in_build = marker_in_build || p == kInstallMarkerName;
  // Added only when the exact name is absent, or the marker would seem to clash with itself. A
  // file that differs from it in case alone now shares its group and is reported.
  if (!marker_in_build) marker_group.push_back(kInstallMarkerName);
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
    // The line below shows the name as it is, without utf8_lossy, so names that are not valid
    // UTF-8 are passed over here.
    if (!is_valid_utf8(f.relative)) continue;
    if (!marker_can_list(f.relative)) {
      lines.push_back("name the install marker cannot list: " + f.relative);
    }
  }
  add_sorted(std::move(lines));

  if (marker_in_build) {
    problems.push_back(std::string("build already holds the install marker: ") +
                       kInstallMarkerName);
  }
  if (exe) {
    // Compares the whole relative path exactly, letter case included, so "bin/game" does not
    // satisfy "game".
    const bool found = std::any_of(build.files.begin(), build.files.end(),
                                   [&exe](const BuildFile& f) { return f.relative == *exe; });
    if (!found) {
      problems.push_back("executable missing at the build's top level: " + *exe);
      // Lets a caller tell this problem from the others without searching the text of the lines.
      result.executable_missing = true;
    }
  }
  return result;
}

}  // namespace bm::publish
