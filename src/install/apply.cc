#include "install/apply.h"

#include <algorithm>
#include <utility>

#include "base/path_rules.h"
#include "install/installed_files.h"
#include "install/stale_files.h"

namespace bm {

namespace {

Path backup_path(const Path& target) { return Path(target.text() + kBackupSuffix); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool ends_with_backup_suffix(const std::string& text) {
  const std::string_view suffix = kBackupSuffix;
  return text.size() >= suffix.size() &&
         equal_ignoring_ascii_case(std::string_view(text).substr(text.size() - suffix.size()),
                                   suffix);
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    if (!out.empty()) out += "; ";
    out += t;
  }
  return out;
}

}  // namespace

InstallTransaction::InstallTransaction(Platform& os, Log* log, const Path& root,
                                       const Path& install_dir,
                                       const std::vector<std::string>& staged)
    : os_(os), log_(log), install_dir_(install_dir) {
  files_.reserve(staged.size());
  for (const std::string& relative : staged) {
    files_.push_back({relative, root.join(relative), install_dir.join(relative)});
  }
}

Status InstallTransaction::begin(MarkerEntries previous_marker) {
  const Path record_path = install_dir_.join(kUpdateRecordName);
  const auto failed = [&](const Error& e) {
    return with_context("write update record " + record_path.text() + ": ", e);
  };
  record_.previous_marker = std::move(previous_marker);
  record_.files.reserve(files_.size());
  for (const StagedFile& f : files_) {
    RecordedFile recorded{f.relative, std::nullopt};
    if (os_.entry_kind(f.target) == EntryKind::kFile) {
      Result<FileId> id = os_.file_id(f.target);
      if (!id.ok()) return failed(with_context(f.target.text() + ": ", id.error_value()));
      recorded.previous = index_of(id.value());
    }
    record_.files.push_back(std::move(recorded));
  }
  Status written = write_update_record(os_, install_dir_, record_);
  if (written.ok()) return success();
  // Nothing else has changed: no record may claim otherwise.
  (void)os_.delete_file(install_dir_.join(kUpdateRecordNewName)).ok();
  (void)remove_update_record(os_, install_dir_).ok();
  return failed(written.error_value());
}

// What a file found at a backup name is to this update: a leftover of an
// earlier run, one of the previous files (a build may ship a name that its
// own backups use, say x.bmbak beside x), or a file this update installed
// (a build may ship "A.TXT.bmbak", which a volume that ignores case also
// finds as a.txt's backup).
InstallTransaction::Found InstallTransaction::classify(const FileId& id, std::size_t applied) {
  const FileIndex index = index_of(id);
  for (std::size_t i = 0; i < applied; ++i) {
    Result<FileId> installed = os_.file_id(files_[i].target);
    if (installed.ok() && installed.value() == id) return Found::kInstalled;
  }
  for (const RecordedFile& f : record_.files) {
    if (f.previous && *f.previous == index) return Found::kPrevious;
  }
  return Found::kLeftover;
}

// Clears `backup` for a file to be moved there: a leftover is deleted, a
// previous file moves on to its own backup name first (journaled, so that a
// rollback brings it back), and a file this update installed stops the
// update.
Status InstallTransaction::make_room(const Path& target, const Path& backup, std::size_t applied,
                                     int depth) {
  if (!is_regular_file(os_, backup)) return success();
  Result<FileId> id = os_.file_id(backup);
  if (!id.ok()) return id.error_value();
  const Found found = classify(id.value(), applied);
  if (found == Found::kLeftover) return os_.delete_file(backup);
  if (found == Found::kInstalled || depth >= kMaxBackupDepth) {
    return Error{"cannot move " + target.text() + " aside: " + backup.text() +
                 " holds a file this update must keep"};
  }
  const Path further = backup_path(backup);
  Status room = make_room(target, further, applied, depth + 1);
  if (!room.ok()) return room;
  Status moved = os_.rename_replace(backup, further);
  if (!moved.ok()) return moved;
  journal_.push_back({backup, further});
  return success();
}

// Moves an existing target aside, or finds it absent. Gives the backup path,
// if any. A link at a target, live or dangling, to a file or a folder, fails
// the file: whatever it leads to lies outside what the update may change,
// and moving it aside would put a link among the backups that recovery
// identifies by file.
Result<std::optional<Path>> InstallTransaction::prepare_target(std::size_t i) {
  const Path& target = files_[i].target;
  if (std::optional<Path> parent = parent_path(target); parent && !parent->empty()) {
    Status made = os_.create_directories(*parent);
    if (!made.ok()) return made.error_value();
  }
  const std::optional<EntryKind> kind = os_.entry_kind(target);
  if (kind == EntryKind::kLink) {
    return Error{target.text() + " is a link; refusing to write through it"};
  }
  if (kind == EntryKind::kFile) {
    const Path backup = backup_path(target);
    Status room = make_room(target, backup, i, /*depth=*/0);
    if (!room.ok()) return room.error_value();
    Status moved = os_.rename_replace(target, backup);
    if (!moved.ok()) return moved.error_value();
    return std::optional<Path>(backup);
  }
  if (kind) return Error{target.text() + " exists and is not a file"};
  // Nothing there as far as the system says: the copy creates the file
  // exclusively, so a name that appears meanwhile fails it.
  return std::optional<Path>();
}

Status InstallTransaction::apply() {
  journal_.reserve(files_.size());
  for (std::size_t i = 0; i < files_.size(); ++i) {
    const StagedFile& f = files_[i];
    Result<std::optional<Path>> backup = prepare_target(i);
    Status copied = success();
    if (backup.ok()) {
      journal_.push_back({f.target, backup.value()});
      // Never rewritten in place: the old file is whole in its backup, and
      // the copy creates the new one.
      copied = os_.copy_file(f.source, f.target);
    }
    if (backup.ok() && copied.ok()) continue;
    const std::string error = backup.ok() ? copied.error() : backup.error();
    log_line(log_, "  write " + f.relative + " FAILED: " + error + " \xE2\x80\x94 rolling back");
    return roll_back("on " + f.relative, error);
  }
  return success();
}

Status InstallTransaction::commit() {
  std::vector<Path> targets;
  targets.reserve(files_.size());
  for (const StagedFile& f : files_) targets.push_back(f.target);
  Status step = os_.flush_files(targets);
  if (step.ok()) {
    record_.committed = true;
    step = write_update_record(os_, install_dir_, record_);
  }
  if (step.ok()) return success();
  log_line(log_, "  commit FAILED: " + step.error() + " \xE2\x80\x94 rolling back");
  return roll_back("at the commit point", step.error());
}

void InstallTransaction::finish() {
  delete_backups();
  if (record_.previous_marker) {
    std::vector<std::string> staged;
    staged.reserve(files_.size());
    for (const StagedFile& f : files_) staged.push_back(f.relative);
    remove_stale_files(os_, log_, install_dir_, *record_.previous_marker, staged);
  }
  // A record left here only makes the next run repeat this clean-up.
  Status removed = remove_update_record(os_, install_dir_);
  if (!removed.ok()) log_line(log_, "  record remove non-fatal: " + removed.error());
}

Status InstallTransaction::roll_back(const std::string& what, const std::string& error) {
  const std::vector<std::string> rollback_errors = rollback_journal();
  if (rollback_errors.empty()) {
    // Every target is as before: the record has nothing left to tell.
    (void)remove_update_record(os_, install_dir_).ok();
    return Error{"update failed " + what + "; rolled back: " + error};
  }
  return Error{"fatal: update failed " + what + " (" + error +
               ") and rollback hit errors: " + joined(rollback_errors)};
}

std::vector<std::string> InstallTransaction::rollback_journal() {
  std::vector<std::string> errors;
  for (auto it = journal_.rbegin(); it != journal_.rend(); ++it) {
    if (is_regular_file(os_, it->target)) {
      Status removed = os_.delete_file(it->target);
      if (!removed.ok()) {
        // Whoever holds the new file keeps it; the old one stays safe in
        // its backup rather than being renamed over a file in use.
        errors.push_back("remove " + it->target.text() + ": " + removed.error());
        continue;
      }
    }
    if (!it->backup) continue;
    Status restored = os_.rename_replace(*it->backup, it->target);
    if (!restored.ok()) errors.push_back("restore " + it->target.text() + ": " + restored.error());
  }
  return errors;
}

void InstallTransaction::delete_backups() {
  // A build that ships both x and x.bmbak has, by now, installed its own
  // x.bmbak where x's backup was (that backup moved on to x.bmbak.bmbak), and
  // deleting x's backup would delete a file the update just installed. Only
  // such a build pays for asking the file system.
  const bool ships_backup_names =
      std::any_of(journal_.begin(), journal_.end(),
                  [](const JournalEntry& e) { return ends_with_backup_suffix(e.target.text()); });
  std::vector<Path> targets;
  if (ships_backup_names) {
    for (const StagedFile& f : files_) targets.push_back(f.target);
  }
  InstalledFiles installed(os_, std::move(targets));
  for (const JournalEntry& e : journal_) {
    if (!e.backup) continue;
    if (ships_backup_names) {
      Result<FileId> id = os_.file_id(*e.backup);
      if (id.ok() && installed.contains(id.value())) continue;
    }
    (void)os_.delete_file(*e.backup).ok();
  }
}

}  // namespace bm
