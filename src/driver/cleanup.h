// The end of a run: removing the staging directory and the archive, and
// starting the game again.
#pragma once

#include "base/log.h"
#include "platform/platform.h"

namespace bm {

// Removes the staging tree; the outcome is ignored and nothing is logged.
void remove_staging_dir(Platform& os, const Path& staging_dir);

// Removes what killed runs left in the temporary directory (their staging
// directories: remove_leftover_staging_dirs), as the recovery of a killed run
// does once the installation is settled.
void remove_killed_runs_staging(Platform& os, Log* log);

// Deletes the archive; a failure is logged as "  archive remove non-fatal:
// {error}" and otherwise ignored.
void remove_archive(Platform& os, Log* log, const Path& archive_path);

// Starts the game with no arguments and does not wait for it; logs
// "  relaunched: {exe_path}" on success.
Status relaunch_game(Platform& os, Log* log, const Path& exe_path);

}  // namespace bm
