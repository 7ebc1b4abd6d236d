// The wait for the game to let go of its executable before the apply. It
// changes nothing on disk.
#pragma once

#include <cstdint>

#include "base/log.h"
#include "platform/platform.h"

namespace bm {

inline constexpr std::uint32_t kProbeIntervalMs = 250;
inline constexpr std::uint32_t kWaitLimitSeconds = 30;

// Logs "  waiting for the game to exit...", then probes exe_path every 250 ms
// until it can be opened for writing or is not found. After 30 s on the
// monotonic clock it fails with "{exe_path} still locked after 30s: {error}",
// {error} being the last probe's failure. Holds nothing open between probes.
Status wait_for_exe_release(Platform& os, Log* log, const Path& exe_path);

}  // namespace bm
