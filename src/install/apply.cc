#include "install/apply.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "platform/path_rules.h"

namespace bm {

namespace {

Path backup_path(const Path& target) { return Path(target.text() + kBackupSuffix); }

bool ends_with_backup_suffix(const std::string& text) {
  const std::string_view suffix = kBackupSuffix;
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(),
                    text.end() - static_cast<std::ptrdiff_t>(suffix.size()), [](char a, char b) {
                      const auto lower = [](char c) {
                        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
                      };
                      return lower(a) == lower(b);
                    });
}

// A relative path of normal names only, as one comparable key, so that path
// component equality becomes a set lookup.
std::string component_key(std::string_view relative) {
  std::string key;
  for (const Component& c : path_components(relative)) {
    key += '/';
    if (c.kind != ComponentKind::kNormal) key += '\0';  // never equals a normal name
    key += c.text;
  }
  return key;
}

// What the file system says the installed files are. Names alone cannot
// tell: a case-insensitive volume or a link in the installation can make a
// different spelling reach a file this update has just written. Gathered on
// first use only, since most updates never need it.
class InstalledFiles {
 public:
  InstalledFiles(Platform& os, std::vector<Path> targets) : os_(os), targets_(std::move(targets)) {}

  bool contains(const FileId& id) {
    if (!gathered_) gather();
    return std::binary_search(ids_.begin(), ids_.end(), id, less);
  }

 private:
  static bool less(const FileId& a, const FileId& b) {
    return std::tie(a.volume, a.index_high, a.index_low) <
           std::tie(b.volume, b.index_high, b.index_low);
  }
  void gather() {
    gathered_ = true;
    for (const Path& t : targets_) {
      Result<FileId> id = os_.file_id(t);
      if (id.ok()) ids_.push_back(id.value());
    }
    std::sort(ids_.begin(), ids_.end(), less);
  }

  Platform& os_;
  std::vector<Path> targets_;
  bool gathered_ = false;
  std::vector<FileId> ids_;
};

// Moves an existing target aside, or finds it absent. Gives the backup path,
// if any.
Result<std::optional<Path>> prepare_target(Platform& os, const Path& target) {
  if (std::optional<Path> parent = parent_path(target); parent && !parent->empty()) {
    Status made = os.create_directories(*parent);
    if (!made.ok()) return made.error_value();
  }
  if (is_regular_file(os, target)) {
    const Path backup = backup_path(target);
    if (is_regular_file(os, backup)) {  // left over from an earlier run
      Status removed = os.delete_file(backup);
      if (!removed.ok()) return removed.error_value();
    }
    Status moved = os.rename_replace(target, backup);
    if (!moved.ok()) return moved.error_value();
    return std::optional<Path>(backup);
  }
  if (os.query(target) != FileKind::kNone) {
    return Error{target.text() + " exists and is not a file"};
  }
  return std::optional<Path>();
}

}  // namespace

Result<std::vector<std::string>> list_staged_build(Platform& os, const Path& root) {
  // Directories still to list, each with its path relative to root.
  std::vector<std::pair<Path, std::string>> stack = {{root, std::string()}};
  std::vector<std::string> files;
  while (!stack.empty()) {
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
    return path_component_less(a, b);
  });
  return files;
}

Result<Journal> apply_staged_build(Platform& os, Log* log, const Path& root,
                                   const Path& install_dir,
                                   const std::vector<std::string>& staged_files) {
  Journal journal;
  journal.reserve(staged_files.size());
  for (const std::string& relative : staged_files) {
    const Path target = install_dir.join(relative);
    Result<std::optional<Path>> backup = prepare_target(os, target);
    Status copied = success();
    if (backup.ok()) {
      journal.push_back({target, backup.value()});
      // Never rewritten in place: the old file is whole in its backup, and
      // the copy creates the new one.
      copied = os.copy_file(root.join(relative), target);
    }
    if (backup.ok() && copied.ok()) continue;

    const std::string error = backup.ok() ? copied.error() : backup.error();
    log_line(log, "  write " + relative + " FAILED: " + error + " \xE2\x80\x94 rolling back");
    const std::vector<std::string> rollback_errors = rollback_journal(os, journal);
    if (rollback_errors.empty()) {
      return Error{"update failed on " + relative + "; rolled back: " + error};
    }
    std::string joined;
    for (const std::string& e : rollback_errors) {
      if (!joined.empty()) joined += "; ";
      joined += e;
    }
    return Error{"fatal: update failed on " + relative + " (" + error +
                 ") and rollback hit errors: " + joined};
  }
  return journal;
}

std::vector<std::string> rollback_journal(Platform& os, const Journal& journal) {
  std::vector<std::string> errors;
  for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
    if (is_regular_file(os, it->target)) {
      Status removed = os.delete_file(it->target);
      if (!removed.ok()) {
        // Whoever holds the new file keeps it; the old one stays safe in
        // its backup rather than being renamed over a file in use.
        errors.push_back("remove " + it->target.text() + ": " + removed.error());
        continue;
      }
    }
    if (!it->backup) continue;
    Status restored = os.rename_replace(*it->backup, it->target);
    if (!restored.ok()) errors.push_back("restore " + it->target.text() + ": " + restored.error());
  }
  return errors;
}

void delete_backups(Platform& os, const Journal& journal) {
  // A build that ships both x and x.bmbak has, by now, installed its own
  // x.bmbak where x's backup was (that backup moved on to x.bmbak.bmbak), and
  // deleting x's backup would delete a file the update just installed. Only
  // such a build pays for asking the file system.
  const bool ships_backup_names =
      std::any_of(journal.begin(), journal.end(),
                  [](const JournalEntry& e) { return ends_with_backup_suffix(e.target.text()); });
  std::vector<Path> targets;
  if (ships_backup_names) {
    for (const JournalEntry& e : journal) targets.push_back(e.target);
  }
  InstalledFiles installed(os, std::move(targets));
  for (const JournalEntry& e : journal) {
    if (!e.backup) continue;
    if (ships_backup_names) {
      Result<FileId> id = os.file_id(*e.backup);
      if (id.ok() && installed.contains(id.value())) continue;
    }
    (void)os.delete_file(*e.backup).ok();
  }
}

void remove_stale_files(Platform& os, Log* log, const Path& install_dir,
                        const std::vector<std::string>& marker_entries,
                        const std::vector<std::string>& staged_files) {
  std::unordered_set<std::string> staged_keys;
  std::vector<Path> targets;
  for (const std::string& relative : staged_files) {
    staged_keys.insert(component_key(relative));
    targets.push_back(install_dir.join(relative));
  }
  InstalledFiles installed(os, std::move(targets));
  for (const std::string& entry : marker_entries) {
    if (staged_keys.count(component_key(entry)) != 0) continue;  // still part of the build
    const Path candidate = install_dir.join(entry);
    if (!is_regular_file(os, candidate)) continue;
    // The marker may spell an installed file differently from the staged
    // build; on a volume that ignores case, that spelling still reaches it.
    Result<FileId> id = os.file_id(candidate);
    if (!id.ok()) {
      log_line(log, "  stale remove non-fatal " + entry + ": " + id.error());
      continue;
    }
    if (installed.contains(id.value())) continue;
    Status removed = os.delete_file(candidate);
    if (removed.ok()) {
      log_line(log, "  removed stale: " + entry);
    } else {
      log_line(log, "  stale remove non-fatal " + entry + ": " + removed.error());
    }
  }
}

Status install_staged_build(Platform& os, Log* log, const Path& root, const Path& install_dir) {
  Result<std::vector<std::string>> staged = list_staged_build(os, root);
  if (!staged.ok()) return staged.error_value();
  // Read before the first file of the installation changes.
  const MarkerEntries marker = read_install_marker(os, log, install_dir);
  Result<Journal> journal = apply_staged_build(os, log, root, install_dir, staged.value());
  if (!journal.ok()) return journal.error_value();
  log_line(log, "  write:       OK (" + std::to_string(staged.value().size()) + " files)");
  delete_backups(os, journal.value());
  if (marker) remove_stale_files(os, log, install_dir, *marker, staged.value());
  return success();
}

}  // namespace bm
