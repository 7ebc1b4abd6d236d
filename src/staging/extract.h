// Unpacking the verified update archive into the staging directory.
#pragma once

#include "driver/update_log.h"
#include "platform/platform.h"

namespace bm {

// Extracts every contained entry of the ZIP archive below staging_dir and
// logs "  extract:     OK". Fails with "extract failed: {cause}".
Status extract_archive(Platform& os, Log* log, const Path& archive_path, const Path& staging_dir);

}  // namespace bm
