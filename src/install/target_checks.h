// The check of the targets before anything is installed: exe_path must lie
// directly in install_dir. It changes nothing on disk.
#pragma once

#include "base/path.h"
#include "base/result.h"

namespace bm {

// Refuses an exe_path whose parent is not install_dir under path component
// equality (separators, "." and a trailing separator do not matter, letter
// case does, ".." is not resolved): "exe_path {exe_path} is not directly
// inside install_dir {install_dir}; refusing".
Status check_exe_placement(const Path& exe_path, const Path& install_dir);

}  // namespace bm
