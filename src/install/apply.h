// Installing the staged build as one transaction: every replaced file is
// moved aside to "{target}.bmbak" and journaled before its copy, so that one
// failure can undo every change, newest first. After success the backups go
// (the files the previous build installed and this one no longer ships go
// too: stale_files.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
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

}  // namespace bm
