#include "install/apply.h"

#include <algorithm>
#include <utility>

#include "base/path_index.h"
#include "base/path_rules.h"
#include "base/text.h"
#include "install/installed_files.h"
#include "install/stale_files.h"
#include "package/reserved_names.h"

namespace bm {

bool has_backup_suffix(std::string_view name) {
  const std::string_view suffix = kBackupSuffix;
  return name.size() >= suffix.size() &&
         equal_ignoring_ascii_case(name.substr(name.size() - suffix.size()), suffix);
}

InstallTransaction::InstallTransaction(Platform& os, Log* log, const Path& root,
                                       const Path& install_dir, std::vector<std::string> staged)
    : os_(os), log_(log), root_(root), install_dir_(install_dir) {
  record_.files.reserve(staged.size());
  for (std::string& relative : staged) {
    RecordedFile f;
    f.relative = std::move(relative);
    record_.files.push_back(std::move(f));
  }
}

Path InstallTransaction::at_level(std::size_t i, int level) const {
  std::string text = target(i).text();
  for (int l = 0; l < level; ++l) text += kBackupSuffix;
  return Path(std::move(text));
}

PathList InstallTransaction::targets() const {
  return PathList(record_.files.size(), [this](std::size_t i) { return target(i); });
}

MarkerEntries InstallTransaction::read_previous_marker() {
  const PathIndex staged(record_.files.size(), [this](std::size_t i) -> const std::string& {
    return record_.files[i].relative;
  });
  return read_install_marker(os_, log_, install_dir_,
                             [&staged](std::string_view entry) { return !staged.find(entry); });
}

Status InstallTransaction::begin(MarkerEntries previous_marker) {
  const Path record_path = install_dir_.join(kUpdateRecordName);
  const auto failed = [&](const Error& e) {
    return with_context("write update record " + record_path.text() + ": ", e);
  };
  record_.previous_marker = std::move(previous_marker);
  record_.source = root_.text();
  if (record_.previous_marker) {
    // The updater's own files are never stale, and a record naming one would
    // read as damaged.
    std::vector<std::string>& entries = *record_.previous_marker;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const std::string& e) { return is_reserved_name(e); }),
                  entries.end());
    // What each entry names now: after a crash, a recovery deletes a stale
    // file only while it is still this file, never one the game or the
    // player put there since, nor one a hand-written record names.
    // Only the entries this update does not install can be stale.
    const PathIndex staged(record_.files.size(), [this](std::size_t i) -> const std::string& {
      return record_.files[i].relative;
    });
    for (std::size_t k = 0; k < entries.size(); ++k) {
      if (staged.find(entries[k])) continue;
      Result<FileId> id = os_.file_id(install_dir_.join(entries[k]));
      if (id.ok()) record_.stale_files.emplace_back(k, index_of(id.value()));
    }
  }
  // A first installation into a new folder: the record needs the folder.
  // Where none can be made (a file stands there) nothing can change either,
  // and the first file fails with the apply's own text.
  if (os_.query(install_dir_) != FileKind::kDirectory &&
      !os_.create_directories(install_dir_).ok()) {
    return success();
  }
  for (std::size_t i = 0; i < record_.files.size(); ++i) {
    // The copy keeps the staged file's size and write time: what recovery
    // tells the update's own file by.
    Result<FileId> staged = os_.file_id(source(i));
    if (!staged.ok()) return failed(with_context(source(i).text() + ": ", staged.error_value()));
    record_.files[i].set_written(staged.value().stamp);
    const Path t = target(i);
    // What stands at the target itself: a link is recorded as a link, never
    // by what it leads to, so that recovery cannot take the file behind it
    // for this target's own.
    const std::optional<EntryKind> kind = os_.entry_kind(t);
    record_.files[i].set_link(kind == EntryKind::kLink);
    if (kind != EntryKind::kFile) continue;
    Result<FileId> id = os_.file_id(t);
    if (!id.ok()) return failed(with_context(t.text() + ": ", id.error_value()));
    record_.files[i].set_previous(index_of(id.value()));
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
InstallTransaction::Found InstallTransaction::classify(const FileId& id, std::size_t target_file,
                                                       std::size_t applied) {
  const FileIndex found = index_of(id);
  for (std::size_t i = 0; i < applied; ++i) {
    Result<FileId> installed = os_.file_id(target(i));
    if (installed.ok() && installed.value() == id) return Found::kInstalled;
  }
  const std::string folder = folder_key(record_.files[target_file].relative);
  for (const RecordedFile& f : record_.files) {
    const std::optional<FileIndex> previous = f.previous();
    if (previous && is_recorded_file(*previous, found) && folder_key(f.relative) == folder) {
      return Found::kPrevious;
    }
  }
  return Found::kLeftover;
}

// Clears file i's backup name of depth `level` for a file to be moved there:
// a leftover is deleted, a previous file moves on to the next depth first
// (journaled, so that a rollback brings it back), and a file this update
// installed stops the update.
Status InstallTransaction::make_room(std::size_t i, int level, std::size_t applied) {
  const Path backup = at_level(i, level);
  if (!is_regular_file(os_, backup)) return success();
  Result<FileId> id = os_.file_id(backup);
  if (!id.ok()) return id.error_value();
  const Found found = classify(id.value(), i, applied);
  if (found == Found::kLeftover) return os_.delete_file(backup);
  if (found == Found::kInstalled || level > kMaxBackupDepth) {
    return Error{"cannot move " + target(i).text() + " aside: " + backup.text() +
                 " holds a file this update must keep"};
  }
  Status room = make_room(i, level + 1, applied);
  if (!room.ok()) return room;
  Status moved = os_.rename_replace(backup, at_level(i, level + 1));
  if (!moved.ok()) return moved;
  journal_.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(level), true});
  return success();
}

// Moves an existing target aside, or finds it absent; true when moved. A
// link at a target, live or dangling, to a file or a folder, fails the file:
// whatever it leads to lies outside what the update may change, and moving
// it aside would put a link among the backups that recovery identifies by
// file.
Result<bool> InstallTransaction::prepare_target(std::size_t i) {
  const Path t = target(i);
  if (std::optional<Path> parent = parent_path(t); parent && !parent->empty()) {
    Status made = os_.create_directories(*parent);
    if (!made.ok()) return made.error_value();
  }
  const std::optional<EntryKind> kind = os_.entry_kind(t);
  if (kind == EntryKind::kLink) {
    return Error{t.text() + " is a link; refusing to write through it"};
  }
  if (kind == EntryKind::kFile) {
    Status room = make_room(i, /*level=*/1, i);
    if (!room.ok()) return room.error_value();
    Status moved = os_.rename_replace(t, at_level(i, 1));
    if (!moved.ok()) return moved.error_value();
    return true;
  }
  if (kind) return Error{t.text() + " exists and is not a file"};
  // Nothing there as far as the system says: the copy creates the file
  // exclusively, so a name that appears meanwhile fails it.
  return false;
}

Status InstallTransaction::apply() {
  journal_.reserve(record_.files.size());
  for (std::size_t i = 0; i < record_.files.size(); ++i) {
    Result<bool> moved = prepare_target(i);
    Status copied = success();
    if (moved.ok()) {
      journal_.push_back({static_cast<std::uint32_t>(i), 0, moved.value()});
      // Never rewritten in place: the old file is whole in its backup, and
      // the copy creates the new one.
      copied = os_.copy_file(source(i), target(i));
    }
    if (moved.ok() && copied.ok()) continue;
    const std::string error = moved.ok() ? copied.error() : moved.error();
    const std::string& relative = record_.files[i].relative;
    log_line(log_, "  write " + relative + " FAILED: " + error + " \xE2\x80\x94 rolling back");
    return roll_back("on " + relative, error);
  }
  return success();
}

Status InstallTransaction::commit() {
  // The staged files have served: every copy is whole and has its stamp,
  // which is all a recovery asks of them. Gone before the flush, their bytes
  // never reach the disk (the flush covers the whole volume, which is often
  // the staging directory's too), nor are they freed there again when the
  // staging tree goes.
  for (std::size_t i = 0; i < record_.files.size(); ++i) (void)os_.delete_file(source(i)).ok();
  Status step = os_.flush_files(targets());
  if (step.ok()) {
    record_.committed = true;
    step = write_update_record(os_, install_dir_, record_);
  }
  if (step.ok()) return success();
  log_line(log_, "  commit FAILED: " + step.error() + " \xE2\x80\x94 rolling back");
  return roll_back("at the commit point", step.error());
}

void InstallTransaction::finish(const std::vector<std::string>& unstaged) {
  delete_backups();
  // Nothing is undone after the commit.
  std::vector<JournalEntry>().swap(journal_);
  if (record_.previous_marker) {
    remove_stale_files(os_, log_, install_dir_, *record_.previous_marker, record_.files, &unstaged);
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
    const Path at = at_level(it->file, it->level);
    if (is_regular_file(os_, at)) {
      Status removed = os_.delete_file(at);
      if (!removed.ok()) {
        // Whoever holds the new file keeps it; the old one stays safe in
        // its backup rather than being renamed over a file in use.
        errors.push_back("remove " + at.text() + ": " + removed.error());
        continue;
      }
    }
    if (!it->moved) continue;
    Status restored = os_.rename_replace(at_level(it->file, it->level + 1), at);
    if (!restored.ok()) errors.push_back("restore " + at.text() + ": " + restored.error());
  }
  return errors;
}

void InstallTransaction::delete_backups() {
  // A build that ships both x and x.bmbak has, by now, installed its own
  // x.bmbak where x's backup was (that backup moved on to x.bmbak.bmbak), and
  // deleting x's backup would delete a file the update just installed. Only
  // such a build pays for asking the file system.
  const bool ships_backup_names =
      std::any_of(journal_.begin(), journal_.end(), [this](const JournalEntry& e) {
        return e.level > 0 || has_backup_suffix(record_.files[e.file].relative);
      });
  InstalledFiles installed(os_, ships_backup_names ? targets() : PathList(0, nullptr));
  for (const JournalEntry& e : journal_) {
    if (!e.moved) continue;
    const Path backup = at_level(e.file, e.level + 1);
    if (ships_backup_names) {
      Result<FileId> id = os_.file_id(backup);
      if (id.ok() && installed.contains(id.value())) continue;
    }
    (void)os_.delete_file(backup).ok();
  }
}

}  // namespace bm
