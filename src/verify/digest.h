// The archive digest check: the archive must have the SHA-256 that the signed
// manifest names.
#pragma once

#include <string>

#include "driver/update_log.h"
#include "platform/platform.h"

namespace bm {

// Succeeds and logs "  sha256:      OK" when the archive's digest text equals
// `sha256` exactly.
Status verify_archive_digest(Platform& os, Log* log, const Path& archive_path,
                             const std::string& sha256);

}  // namespace bm
