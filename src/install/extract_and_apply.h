// The extract-and-apply step: unpack the archive into the staging directory,
// check the staged build, wait for the game to exit and install the build as
// one transaction.
#pragma once

#include "driver/update_log.h"
#include "platform/platform.h"
#include "verify/digest.h"

namespace bm {

// Reads the archive through the file that the digest check read, and closes
// it once the extraction is done.
Status extract_and_apply(Platform& os, Log* log, VerifiedArchive& archive, const Path& staging_dir,
                         const Path& install_dir, const Path& exe_path);

}  // namespace bm
