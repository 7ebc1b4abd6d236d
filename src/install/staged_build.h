// The staged build: which staged directory holds it, and the files it holds.
// Nothing here changes anything on disk.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace bm {

// The staging directory's "Brackmoss" folder when it holds the executable
// (named by exe_path's leaf) as a regular file, else the staging directory
// itself when that holds it. Errors: "exe_path has no leaf name: {exe_path}",
// "staged build is missing {exe_name}; refusing to apply".
Result<Path> locate_staged_root(Platform& os, const Path& staging_dir, const Path& exe_path);

// Every regular file below root, at any depth, relative to root (components
// joined by the native separator), sorted in path component order. Types come
// from the listing itself: links and junctions are neither listed nor
// followed, and directories are not listed. Error: "list staged build:
// {error}".
Result<std::vector<std::string>> list_staged_build(Platform& os, const Path& root);

}  // namespace bm
