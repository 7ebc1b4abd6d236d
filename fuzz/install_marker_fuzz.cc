// The install marker is read from the installation on every update.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "package/marker_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bm::MarkerEntries entries = bm::parse_install_marker(bytes);
  // A marker with sums is a sound format 2 marker, which reads back as written.
  const bm::MarkerFiles files = bm::parse_install_marker_files(bytes);
  if (files) {
    if (!entries || entries->size() != files->size()) __builtin_trap();
    if (bm::parse_install_marker_files(bm::make_install_marker_v2(*files)) != files) {
      __builtin_trap();
    }
    // The release order line changes nothing an updater reads.
    const std::optional<std::uint64_t> order = bm::marker_release_order(bytes);
    const std::string ordered = bm::make_install_marker_v2(*files, order);
    if (bm::parse_install_marker_files(ordered) != files) __builtin_trap();
    if (bm::marker_release_order(ordered) != order) __builtin_trap();
  }
  if (!entries) return 0;
  // Every entry is trimmed, non-empty, no comment, and passes the entry rule.
  for (const std::string& e : *entries) {
    if (e.empty() || e.front() == '#' || !bm::is_acceptable_marker_entry(e)) __builtin_trap();
    if (bm::trim_unicode_white_space(e).size() != e.size()) __builtin_trap();
  }
  return 0;
}
