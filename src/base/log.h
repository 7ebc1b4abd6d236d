// The update log as the steps see it: a possibly absent handle and one
// function that writes a line and cannot fail. Where the log lives and how it
// is opened is the driver's business.
#pragma once

#include <memory>
#include <string_view>

#include "base/file.h"

namespace bm {

class Log {
 public:
  explicit Log(std::unique_ptr<File> file) : file_(std::move(file)) {}
  File& file() { return *file_; }

 private:
  std::unique_ptr<File> file_;
};

// Writes the text and one line feed straight through. Does nothing if the log
// is absent; a failed write drops the rest of that line.
void log_line(Log* log, std::string_view text);

}  // namespace bm
