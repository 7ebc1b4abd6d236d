/*
 * Ends a run by removing its files and starting the game again; the removals return nothing, so
 * only a failed relaunch can reach the caller as an error.
 */
#include "driver/cleanup.h"

#include "staging/staging_dir.h"

namespace bm {

void remove_staging_dir(Platform& os, const Path& staging_dir) {
  (void)os.remove_tree(staging_dir).ok();
}

void remove_killed_runs_staging(Platform& os, Log* log) {
  Result<Path> temp = os.temp_dir();
  // Without a temporary directory there is no place to search, so the clean-up is skipped
  // silently.
  if (temp.ok()) remove_leftover_staging_dirs(os, log, temp.value());
}

void remove_archive(Platform& os, Log* log, const Path& archive_path) {
  Status removed = os.delete_file(archive_path);
  if (!removed.ok()) log_line(log, "  archive remove non-fatal: " + removed.error());
}

Status relaunch_game(Platform& os, Log* log, const Path& exe_path) {
  Status started = os.start_process(exe_path);
  if (!started.ok()) {
    return Error{"relaunch " + exe_path.text() + " failed: " + started.error()};
  }
  log_line(log, "  relaunched: " + exe_path.text());
  return success();
}

}  // namespace bm
