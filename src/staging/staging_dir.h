// The staging directory: a fresh "brackmoss-update-{pid}" directory in the
// user's temporary directory, owned by this run.
#pragma once

#include "base/log.h"
#include "platform/platform.h"

namespace bm {

// Creates the directory and logs "  staging:     {path}". Removes the
// leftovers of earlier runs first (remove_leftover_staging_dirs).
Result<Path> create_staging_dir(Platform& os, Log* log);

// Removes every staging directory in `temp` that an earlier run left behind
// (killed, or its removal failed): a real directory named
// "brackmoss-update-{pid}" whose process no longer exists. One whose process
// is alive may be in use and is never touched. Silent unless a removal
// fails: "  leftover staging remove non-fatal {path}: {error}".
void remove_leftover_staging_dirs(Platform& os, Log* log, const Path& temp);

}  // namespace bm
