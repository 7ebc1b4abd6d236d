// The extract-and-apply step: unpack the archive into the staging directory,
// check the staged build, wait for the game to exit and install the build as
// one transaction.
#pragma once

#include "driver/update_log.h"
#include "platform/platform.h"

namespace bm {

Status extract_and_apply(Platform& os, Log* log, const Path& archive_path, const Path& staging_dir,
                         const Path& install_dir, const Path& exe_path);

}  // namespace bm
