#include "install/apply.h"

#include <algorithm>

#include "base/path_rules.h"
#include "install/installed_files.h"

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

}  // namespace bm
