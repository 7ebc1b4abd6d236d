/*
 * Scans an executable's bytes for the marker that lists its delta formats, and picks the newest
 * listed one this publisher knows, with format 1 as the fallback in both steps.
 */
#include "publish/delta_formats.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "package/patch_format.h"

namespace bm::publish {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string formats_text(const std::vector<int>& formats) {
  std::string text;
  for (const int f : formats) text += (text.empty() ? "" : " ") + std::to_string(f);
  return text;
}

int newest_known(const std::vector<int>& formats) {
  int newest = 1;
  for (const int f : formats) {
    // Formats above the publisher's own newest are passed over, so {1, 2, 9} gives 2.
    if (f <= kNewestDeltaFormat) newest = std::max(newest, f);
  }
  return newest;
}

std::vector<int> delta_formats_in(std::string_view executable) {
  const std::string_view marker = kDeltaFormatsMarker;
  const std::string_view prefix = marker.substr(0, marker.find(':') + 1);
  for (std::size_t at = executable.find(prefix); at != std::string_view::npos;
       at = executable.find(prefix, at + 1)) {
    // " 1 2": numbers after single spaces, up to the string's end.
    std::vector<int> formats;
    std::size_t i = at + prefix.size();
    while (i + 1 < executable.size() && executable[i] == ' ' && is_digit(executable[i + 1])) {
      int value = 0;
      // The bound keeps a long digit run from overflowing value: " 12345" yields 1234, and the
      // leftover 5, not being a space, ends the list.
      for (++i; i < executable.size() && is_digit(executable[i]) && value < 1000; ++i) {
        value = value * 10 + (executable[i] - '0');
      }
      formats.push_back(value);
    }
    // A prefix with no number after it does not count, and the search resumes one byte further on.
    if (!formats.empty()) return formats;
  }
  return {1};
}

bool is_updater_file(std::string_view relative) {
  // Either separator ends the folder part, whichever comes last.
  const std::size_t slash = relative.find_last_of("/\\");
  const std::string_view leaf = relative.substr(slash == std::string_view::npos ? 0 : slash + 1);
  return equal_ignoring_ascii_case(leaf, "brackmoss-updater.exe") ||
         equal_ignoring_ascii_case(leaf, "brackmoss-updater");
}

}  // namespace bm::publish
