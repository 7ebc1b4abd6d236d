// The update log: the updater's only account of what it did. One plain-text
// file per run, "brackmoss_updater.log" in the user's temporary directory.
#pragma once

#include <memory>
#include <string_view>

#include "platform/platform.h"

namespace bm {

class Log {
 public:
  explicit Log(std::unique_ptr<File> file) : file_(std::move(file)) {}
  File& file() { return *file_; }

 private:
  std::unique_ptr<File> file_;
};

inline constexpr char kLogFileName[] = "brackmoss_updater.log";

// Opens the log at TEMP, else TMP, else the current directory, truncating the
// previous run's log. Gives nullptr when it cannot be opened; the run goes on
// without a log either way.
std::unique_ptr<Log> open_update_log(Platform& os);

// Writes the text and one line feed straight through. Does nothing if the log
// is absent; a failed write drops the rest of that line.
void log_line(Log* log, std::string_view text);

}  // namespace bm
