#include "install/install_marker.h"

#include <string>

namespace bm {

MarkerEntries read_install_marker(Platform& os, Log* log, const Path& install_dir,
                                  const KeepEntry& keep) {
  MarkerEntries entries;
  std::size_t accepted = 0;
  // A marker that cannot be opened or read leaves the state none.
  if (Result<std::string> bytes = read_whole_file(os, install_dir.join(kInstallMarkerName));
      bytes.ok()) {
    entries = parse_install_marker(bytes.value(), keep, &accepted);
  }
  if (entries) {
    log_line(log, "  marker:      found (" + std::to_string(accepted) + " files)");
  } else {
    log_line(log, "  marker:      none (legacy install; no deletions)");
  }
  return entries;
}

}  // namespace bm
