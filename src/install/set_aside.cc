#include "install/set_aside.h"

#include <set>
#include <string_view>
#include <vector>

#include "base/path_rules.h"
#include "base/text.h"
#include "install/apply.h"
#include "install/update_record.h"

namespace bm {

namespace {

// An earlier run's set-aside folder, in any letter case (Windows finds it
// so): what lies there is set aside already.
bool is_set_aside_folder(std::string_view name) {
  const std::string_view prefix = kSetAsideName;
  return name.size() >= prefix.size() &&
         equal_ignoring_ascii_case(name.substr(0, prefix.size()), prefix);
}

// Every "*.bmbak" file below install_dir, relative to it; links are neither
// listed nor followed, and earlier set-aside folders are left out. A folder
// below install_dir that cannot be listed (another user's, say) is skipped
// with a line in the log: whatever it holds stays where it is, and the rest
// is set aside.
Status find_backup_names(Platform& os, Log* log, const Path& install_dir,
                         std::vector<std::string>& out) {
  std::vector<std::string> folders = {""};
  while (!folders.empty()) {
    const std::string folder = folders.back();
    folders.pop_back();
    const Path dir = folder.empty() ? install_dir : install_dir.join(folder);
    Result<std::vector<DirEntry>> entries = os.list_directory(dir);
    if (!entries.ok()) {
      if (folder.empty()) return with_context("list " + dir.text() + ": ", entries.error_value());
      log_line(log,
               "  set aside:   skipped " + folder + " (cannot list it: " + entries.error() + ")");
      continue;
    }
    for (const DirEntry& e : entries.value()) {
      const std::string relative = folder.empty() ? e.name : Path(folder).join(e.name).text();
      if (e.kind == EntryKind::kDirectory && !(folder.empty() && is_set_aside_folder(e.name))) {
        folders.push_back(relative);
      } else if (e.kind == EntryKind::kFile && has_backup_suffix(e.name)) {
        out.push_back(relative);
      }
    }
  }
  return success();
}

// The backup names the record's update may have used that hold a file now.
std::vector<std::string> recorded_backups(Platform& os, const Path& install_dir,
                                          const UpdateRecord& record) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const RecordedFile& f : record.files) {
    std::string name = f.relative;
    // For "a.pak" this tries "a.pak.bmbak", "a.pak.bmbak.bmbak" and so on, kMaxBackupDepth + 1
    // names in total; a gap does not end the search.
    for (int k = 0; k <= kMaxBackupDepth; ++k) {
      name += kBackupSuffix;
      if (os.entry_kind(install_dir.join(name)) != EntryKind::kFile) continue;
      // With both "a" and "a.bmbak" as targets, "a.bmbak.bmbak" is reached twice; listed twice,
      // its second move would find no source and fail the run.
      if (seen.insert(component_key(Path(name))).second) out.push_back(name);
    }
  }
  return out;
}

// A folder of its own for this run, never one an earlier run filled.
Result<Path> make_set_aside_folder(Platform& os, const Path& install_dir) {
  for (int n = 1;; ++n) {
    const Path folder = install_dir.join(std::string(kSetAsideName) + "-" + std::to_string(n));
    Status made = os.create_directory_exclusive(folder);
    if (made.ok()) return folder;
    // A taken number leads to the next one; another error, or number 1000 being taken, ends the
    // search.
    if (made.error_kind() != ErrorKind::kAlreadyExists || n >= 1000) {
      return with_context("create " + folder.text() + ": ", made.error_value());
    }
  }
}

// Renamed where it can be; a backup on another volume (a linked folder) is
// copied and then deleted.
Status move_file(Platform& os, const Path& from, const Path& to) {
  if (std::optional<Path> parent = parent_path(to); parent && !parent->empty()) {
    Status made = os.create_directories(*parent);
    if (!made.ok()) return made;
  }
  // Whatever made the rename fail, a copy is tried; the source is deleted after the copy has
  // succeeded, so a failed copy leaves it in place.
  if (os.rename_replace(from, to).ok()) return success();
  Status copied = os.copy_file(from, to);
  if (!copied.ok()) return copied;
  return os.delete_file(from);
}

}  // namespace

std::string set_aside_hint(const Path& install_dir) {
  return "if that keeps failing, run the updater with --set-aside " + install_dir.text() +
         " to set them aside and then install a full package";
}

Status set_aside_interrupted_update(Platform& os, Log* log, const Path& install_dir) {
  const Path record_path = install_dir.join(kUpdateRecordName);
  const Path fresh = install_dir.join(kUpdateRecordNewName);
  if (os.query(fresh) == FileKind::kFile) (void)os.delete_file(fresh).ok();
  if (os.entry_kind(record_path) != EntryKind::kFile) {
    log_line(log, "  set aside:   nothing to set aside");
    return success();
  }
  std::vector<std::string> files;
  Result<std::optional<UpdateRecord>> record = read_update_record(os, install_dir);
  if (record.ok() && record.value()) {
    files = recorded_backups(os, install_dir, *record.value());
  } else {
    Status found = find_backup_names(os, log, install_dir, files);
    if (!found.ok()) return found;
  }
  files.push_back(kUpdateRecordName);  // last: until it goes, this can be repeated
  Result<Path> folder = make_set_aside_folder(os, install_dir);
  if (!folder.ok()) return folder.error_value();
  for (const std::string& relative : files) {
    Status moved = move_file(os, install_dir.join(relative), folder.value().join(relative));
    if (!moved.ok()) return with_context("set aside " + relative + ": ", moved.error_value());
    log_line(log, "  set aside:   " + relative);
  }
  log_line(log, "  set aside:   OK (" + std::to_string(files.size()) + " files in " +
                    folder.value().text() + ")");
  return success();
}

}  // namespace bm
