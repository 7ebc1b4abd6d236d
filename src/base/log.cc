/*
 * Writes one log line through write_all, its line feed as a second write.
 */
#include "base/log.h"

namespace bm {

void log_line(Log* log, std::string_view text) {
  if (log == nullptr) return;
  if (!write_all(log->file(), text.data(), text.size()).ok()) return;
  const char newline = '\n';
  (void)write_all(log->file(), &newline, 1).ok();
}

}  // namespace bm
