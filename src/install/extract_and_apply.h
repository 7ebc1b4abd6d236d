// The extract-and-apply step: unpack the archive into the staging directory,
// check the staged build, wait for the game to exit and install the build as
// one transaction.
#pragma once

#include "base/log.h"
#include "platform/platform.h"
#include "verify/digest.h"

namespace bm {

// Reads the archive through the file that the digest check read, and closes
// it once the extraction is done.
Status extract_and_apply(Platform& os, Log* log, VerifiedArchive& archive, const Path& staging_dir,
                         const Path& install_dir, const Path& exe_path);

// The whole installation after the target checks: list, read the marker,
// apply, log "  write:       OK ({n} files)", delete the backups and, with a
// marker, the stale files.
Status install_staged_build(Platform& os, Log* log, const Path& root, const Path& install_dir);

}  // namespace bm
