#include "install/stale_files.h"

#include <unordered_set>

#include "base/path_rules.h"
#include "install/installed_files.h"

namespace bm {

namespace {

// A relative path of normal names only, as one comparable key, so that path
// component equality becomes a set lookup.
std::string component_key(std::string_view relative) {
  std::string key;
  for (const Component& c : path_components(relative)) {
    key += '/';
    if (c.kind != ComponentKind::kNormal) key += '\0';  // never equals a normal name
    key += c.text;
  }
  return key;
}

}  // namespace

void remove_stale_files(Platform& os, Log* log, const Path& install_dir,
                        const std::vector<std::string>& marker_entries,
                        const std::vector<std::string>& staged_files) {
  std::unordered_set<std::string> staged_keys;
  std::vector<Path> targets;
  for (const std::string& relative : staged_files) {
    staged_keys.insert(component_key(relative));
    targets.push_back(install_dir.join(relative));
  }
  InstalledFiles installed(os, std::move(targets));
  for (const std::string& entry : marker_entries) {
    if (staged_keys.count(component_key(entry)) != 0) continue;  // still part of the build
    const Path candidate = install_dir.join(entry);
    if (!is_regular_file(os, candidate)) continue;
    // The marker may spell an installed file differently from the staged
    // build; on a volume that ignores case, that spelling still reaches it.
    Result<FileId> id = os.file_id(candidate);
    if (!id.ok()) {
      log_line(log, "  stale remove non-fatal " + entry + ": " + id.error());
      continue;
    }
    if (installed.contains(id.value())) continue;
    Status removed = os.delete_file(candidate);
    if (removed.ok()) {
      log_line(log, "  removed stale: " + entry);
    } else {
      log_line(log, "  stale remove non-fatal " + entry + ": " + removed.error());
    }
  }
}

}  // namespace bm
