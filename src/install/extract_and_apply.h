// The install step, after the extraction (staging/extract.h): check the
// staged build, wait for the game to exit, settle an update that an earlier
// run left interrupted, and install the build as one transaction.
#pragma once

#include "base/log.h"
#include "platform/platform.h"

namespace bm {

// Everything after the extraction: a full build when the staging directory
// holds one (patch_build.h otherwise, when it holds a patch), its checks,
// the wait for the game, the recovery of an interrupted update, and the
// installation. A patch is rebuilt and checked before the wait, unless an
// interrupted update must be settled first to know the installed build.
Status apply_staged_package(Platform& os, Log* log, const Path& staging_dir,
                            const Path& install_dir, const Path& exe_path);

// The whole installation after the target checks: list (a build that ships
// the record's names is refused: "staged build ships {rel}, a name the
// updater keeps for itself; refusing to apply"), read the marker, then the
// transaction of apply.h: begin, apply, log "  write:       OK ({n} files)",
// commit, finish.
Status install_staged_build(Platform& os, Log* log, const Path& root, const Path& install_dir);

// The running updater's own image, which an update that replaced it moved
// aside to "{image}.bmbak" (Windows cannot delete an image while it runs):
// deleted when it lies inside install_dir, no interrupted update's record is
// there and the installed marker does not list that name. Logs "  removed
// old updater: {path}", or "  old updater {path} stays until the next run:
// {error}" when it cannot go yet. Called once a run holds the lock and no
// record is left, and after a successful install.
void remove_old_updater_image(Platform& os, Log* log, const Path& install_dir);

}  // namespace bm
