// The update log: the updater's only account of what it did. One plain-text
// file per run, "brackmoss_updater.log" in the user's temporary directory.
#pragma once

#include <memory>

#include "base/log.h"
#include "platform/platform.h"

namespace bm {

inline constexpr char kLogFileName[] = "brackmoss_updater.log";

// Opens the log at TEMP, else TMP, else the current directory, truncating the
// previous run's log. Gives nullptr when it cannot be opened; the run goes on
// without a log either way.
std::unique_ptr<Log> open_update_log(Platform& os);

}  // namespace bm
