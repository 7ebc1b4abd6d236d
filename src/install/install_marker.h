// Reading install_dir's install marker before the apply: its entries are the
// files the installed build owns, and the stale ones among them go after a
// successful update. The format is the package's (package/marker_format.h).
#pragma once

#include "base/log.h"
#include "package/marker_format.h"
#include "platform/platform.h"

namespace bm {

// Reads install_dir's marker and logs "  marker:      found ({n} files)" or
// "  marker:      none (legacy install; no deletions)". A marker that cannot
// be opened or read is none. With `keep`, only the entries it keeps are held
// (parse_install_marker); the count is of every accepted entry all the same.
MarkerEntries read_install_marker(Platform& os, Log* log, const Path& install_dir,
                                  const KeepEntry& keep = nullptr);

}  // namespace bm
