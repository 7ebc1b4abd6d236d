/*
 * Finds the folder that holds a staged build and lists the files in it, reading the disk through
 * Platform without changing it. locate_staged_root picks the root by where the executable is;
 * list_staged_build walks a root with a stack of folders still to visit and sorts what it found. A
 * failed listing of one folder fails the whole list, so a partial build is not returned.
 */
#include "install/staged_build.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/path_rules.h"
#include "package/archive_layout.h"

namespace bm {

Result<Path> locate_staged_root(Platform& os, const Path& staging_dir, const Path& exe_path) {
  const std::optional<std::string> exe_name = leaf_name(exe_path);
  if (!exe_name) return Error{"exe_path has no leaf name: " + exe_path.text()};
  const Path folder = staging_dir.join(kTopFolder);
  const bool in_folder = is_regular_file(os, folder.join(*exe_name));
  // The top level is looked at just when the folder lacks the executable, so the two flags are not
  // both true.
  switch (choose_staged_root(in_folder,
                             !in_folder && is_regular_file(os, staging_dir.join(*exe_name)))) {
    case StagedRoot::kInTopFolder:
      return folder;
    case StagedRoot::kAtTopLevel:
      return staging_dir;
    case StagedRoot::kNone:
      break;
  }
  return Error{"staged build is missing " + *exe_name + "; refusing to apply"};
}

Result<std::vector<std::string>> list_staged_build(Platform& os, const Path& root) {
  // Directories still to list, each with its path relative to root.
  std::vector<std::pair<Path, std::string>> stack = {{root, std::string()}};
  std::vector<std::string> files;
  while (!stack.empty()) {
    // Moved out before pop_back destroys the entry; the pushes below may also reallocate the
    // stack.
    auto [dir, relative_dir] = std::move(stack.back());
    stack.pop_back();
    Result<std::vector<DirEntry>> entries = os.list_directory(dir);
    if (!entries.ok()) return with_context("list staged build: ", entries.error_value());
    for (const DirEntry& e : entries.value()) {
      std::string relative =
          relative_dir.empty() ? e.name : relative_dir + kNativeSeparator + e.name;
      if (e.kind == EntryKind::kDirectory) {
        stack.emplace_back(dir.join(e.name), std::move(relative));
      } else if (e.kind == EntryKind::kFile) {
        files.push_back(std::move(relative));
      }
      // A link or junction is neither installed nor followed.
    }
  }
  std::stable_sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    return path_component_less(Path(a), Path(b));
  });
  // Held through the update: no spare capacity for a long list.
  files.shrink_to_fit();
  return files;
}

}  // namespace bm
