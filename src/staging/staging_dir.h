// The staging directory: a fresh "brackmoss-update-{pid}" directory in the
// user's temporary directory, owned by this run.
#pragma once

#include "base/log.h"
#include "platform/platform.h"

namespace bm {

// Creates the directory and logs "  staging:     {path}".
Result<Path> create_staging_dir(Platform& os, Log* log);

}  // namespace bm
