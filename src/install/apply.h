// Installing the staged build as one transaction: every replaced file is
// moved aside to "{target}.bmbak" and journaled before its copy, so that one
// failure can undo every change, newest first. After success the backups go,
// and so do the files the previous build installed and this one no longer
// ships.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "driver/update_log.h"
#include "install/install_marker.h"
#include "platform/platform.h"

namespace bm {

inline constexpr char kBackupSuffix[] = ".bmbak";

// One prepared target: the file that was there, if any, now lies at backup.
// Appended before the copy starts, so a copy that fails half-way is undone
// too.
struct JournalEntry {
  Path target;
  std::optional<Path> backup;
};
using Journal = std::vector<JournalEntry>;

// Every regular file below root, at any depth, relative to root (components
// joined by the native separator), sorted in path component order. Types come
// from the listing itself: links and junctions are neither listed nor
// followed, and directories are not listed. Error: "list staged build:
// {error}".
Result<std::vector<std::string>> list_staged_build(Platform& os, const Path& root);

// Copies each staged file over install_dir, in list order, creating missing
// parent directories and moving an existing target to its backup first (a
// leftover backup is deleted before). The first failure logs
// "  write {rel} FAILED: {error} — rolling back", rolls the journal back and
// fails with "update failed on {rel}; rolled back: {error}", or, when the
// rollback hit errors, "fatal: update failed on {rel} ({error}) and rollback
// hit errors: {errors}" with the errors joined by "; ".
Result<Journal> apply_staged_build(Platform& os, Log* log, const Path& root,
                                   const Path& install_dir,
                                   const std::vector<std::string>& staged_files);

// Undoes the journal from its last entry to its first: deletes the new file,
// then renames the backup back. Never stops early. Gives one text per failed
// action, in the order they arose: "remove {target}: {error}" (the backup
// then stays where it is) or "restore {target}: {error}". Directories that
// the apply created stay.
std::vector<std::string> rollback_journal(Platform& os, const Journal& journal);

// After success: deletes every backup in apply order. A failed delete leaves
// that backup behind and is not reported.
void delete_backups(Platform& os, const Journal& journal);

// For each marker entry that is not one of the staged files under path
// component equality and names a regular file, deletes that file and logs
// "  removed stale: {entry}", or "  stale remove non-fatal {entry}: {error}".
// Never removes directories and never fails. A candidate that the file
// system resolves to a file this update installed (a case-insensitive volume,
// a link) is left alone.
void remove_stale_files(Platform& os, Log* log, const Path& install_dir,
                        const std::vector<std::string>& marker_entries,
                        const std::vector<std::string>& staged_files);

// The whole installation after the target checks: list, read the marker,
// apply, log "  write:       OK ({n} files)", delete the backups and, with a
// marker, the stale files.
Status install_staged_build(Platform& os, Log* log, const Path& root, const Path& install_dir);

}  // namespace bm
