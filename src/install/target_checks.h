// The checks between extraction and installation: which staged directory
// holds the build, whether exe_path lies directly in install_dir, and the wait
// for the game to let go of its executable. None of them changes anything on
// disk.
#pragma once

#include <cstdint>

#include "driver/update_log.h"
#include "platform/platform.h"

namespace bm {

// An archive may carry the build inside this top folder or at its top level.
inline constexpr char kStagedBuildFolder[] = "Brackmoss";
inline constexpr std::uint32_t kProbeIntervalMs = 250;
inline constexpr std::uint32_t kWaitLimitSeconds = 30;

// The staging directory's "Brackmoss" folder when it holds the executable
// (named by exe_path's leaf) as a regular file, else the staging directory
// itself when that holds it. Errors: "exe_path has no leaf name: {exe_path}",
// "staged build is missing {exe_name}; refusing to apply".
Result<Path> locate_staged_root(Platform& os, const Path& staging_dir, const Path& exe_path);

// Refuses an exe_path whose parent is not install_dir under path component
// equality (separators, "." and a trailing separator do not matter, letter
// case does, ".." is not resolved): "exe_path {exe_path} is not directly
// inside install_dir {install_dir}; refusing".
Status check_exe_placement(const Path& exe_path, const Path& install_dir);

// Logs "  waiting for the game to exit...", then probes exe_path every 250 ms
// until it can be opened for writing or is not found. After 30 s on the
// monotonic clock it fails with "{exe_path} still locked after 30s: {error}",
// {error} being the last probe's failure. Holds nothing open between probes.
Status wait_for_exe_release(Platform& os, Log* log, const Path& exe_path);

}  // namespace bm
