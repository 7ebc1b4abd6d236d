// Installing the staged build as one transaction that survives a crash.
//
// Before the first change, a durable record (update_record.h) names every
// target and the identity of the file that was there. Every replaced file is
// then moved aside to "{target}.bmbak" and journaled before its copy, so one
// failure undoes every change, newest first, and a crash at any point leaves
// enough on disk for the next run to do the same (recovery.h). The commit
// point comes once the new files are on stable storage: from then on the new
// build stands, and the backups and the files the previous build installed
// and this one no longer ships go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "install/install_marker.h"
#include "install/update_record.h"
#include "platform/platform.h"

namespace bm {

inline constexpr char kBackupSuffix[] = ".bmbak";
// How far a previous file may be pushed along backup names ("x.bmbak",
// "x.bmbak.bmbak", ...) to make room: only a build shipping such names needs
// more than one step.
inline constexpr int kMaxBackupDepth = 8;

// Whether a name ends in the backup suffix in any letter case, as a volume
// that ignores case would find it.
bool has_backup_suffix(std::string_view name);

// One prepared target, eight bytes whatever the path: the file at the
// target's backup name of depth `level` ("x", "x.bmbak", ...) now lies at
// depth level + 1, or, without `moved`, nothing was there. Appended before
// the copy starts, so a copy that fails half-way is undone too.
struct JournalEntry {
  std::uint32_t file;
  std::uint8_t level;
  bool moved;
};

class InstallTransaction {
 public:
  // Nothing is touched: `staged` is the staged listing (list_staged_build),
  // relative paths with native separators. Each file's source and target
  // are made from it when needed, so that a file costs its relative path
  // and a few bytes.
  InstallTransaction(Platform& os, Log* log, const Path& root, const Path& install_dir,
                     std::vector<std::string> staged);

  // Reads install_dir's marker (read_install_marker, which logs it), holding
  // only the entries this update installs no file at: no other can be stale,
  // and a full package names nearly all of them again.
  MarkerEntries read_previous_marker();

  // Notes the identity of each target's current file and puts the record in
  // place durably; nothing else changes. Error: "write update record
  // {record}: {error}".
  Status begin(MarkerEntries previous_marker);

  // Copies each staged file over its target, in list order, creating missing
  // parent directories and moving an existing target to its backup first. A
  // file already at the backup name is deleted when it is a leftover, moved
  // on to its own backup name when it is a previous file, and fails the file
  // with "cannot move {target} aside: {backup} holds a file this update must
  // keep" when this update installed it. The first failure logs
  // "  write {rel} FAILED: {error} — rolling back", rolls back and fails
  // with "update failed on {rel}; rolled back: {error}", or, when the
  // rollback hit errors, "fatal: update failed on {rel} ({error}) and
  // rollback hit errors: {errors}" with the errors joined by "; ". A clean
  // rollback removes the record; after errors it stays, so the next run
  // finishes the rollback.
  Status apply();

  // The commit point: the new files' data and names on stable storage, then
  // the record marked committed. A failure rolls back like a failed file,
  // logging "  commit FAILED: {error} — rolling back" and failing with
  // "update failed at the commit point; rolled back: {error}" (or the fatal
  // form "fatal: update failed at the commit point ({error}) and rollback
  // hit errors: {errors}").
  Status commit();

  // After the commit: deletes the backups (a failed delete leaves that
  // backup and is not reported), removes the previous build's stale files
  // and then the record ("  record remove non-fatal: {error}" if it stays).
  // `unstaged` are the new build's files that the update leaves as they are
  // (a patch's unchanged files); a full package stages every one.
  void finish(const std::vector<std::string>& unstaged = {});

 private:
  enum class Found { kLeftover, kPrevious, kInstalled };
  Found classify(const FileId& id, std::size_t target_file, std::size_t applied);
  Path source(std::size_t i) const { return root_.join(record_.files[i].relative); }
  Path target(std::size_t i) const { return install_dir_.join(record_.files[i].relative); }
  // The target of file i at backup depth `level`.
  Path at_level(std::size_t i, int level) const;
  PathList targets() const;
  Status make_room(std::size_t i, int level, std::size_t applied);
  Result<bool> prepare_target(std::size_t i);
  Status roll_back(const std::string& what, const std::string& error);
  std::vector<std::string> rollback_journal();
  void delete_backups();

  Platform& os_;
  Log* log_;
  Path root_;
  Path install_dir_;
  UpdateRecord record_;  // its files are the staged files, in apply order
  std::vector<JournalEntry> journal_;
};

}  // namespace bm
