#include "install/stale_files.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>

#include "base/path_rules.h"
#include "install/installed_files.h"

namespace bm {

namespace {

// Which marker entries the staged build still ships, by component key. Holds
// a hash and an index per staged file rather than every key, so that a build
// of 100,000 files costs little memory; a matching hash is confirmed on the
// key itself.
class StagedKeys {
 public:
  explicit StagedKeys(const std::vector<RecordedFile>& staged) : staged_(staged) {
    hashes_.reserve(staged.size());
    for (std::size_t i = 0; i < staged.size(); ++i) {
      hashes_.emplace_back(hash(component_key(Path(staged[i].relative))),
                           static_cast<std::uint32_t>(i));
    }
    std::sort(hashes_.begin(), hashes_.end());
  }

  bool contains(const std::string& key) const {
    const std::uint64_t h = hash(key);
    auto it = std::lower_bound(hashes_.begin(), hashes_.end(), std::make_pair(h, std::uint32_t{0}));
    for (; it != hashes_.end() && it->first == h; ++it) {
      if (component_key(Path(staged_[it->second].relative)) == key) return true;
    }
    return false;
  }

 private:
  static std::uint64_t hash(const std::string& key) { return std::hash<std::string>()(key); }

  const std::vector<RecordedFile>& staged_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> hashes_;
};

}  // namespace

void remove_stale_files(Platform& os, Log* log, const Path& install_dir,
                        const std::vector<std::string>& marker_entries,
                        const std::vector<RecordedFile>& staged) {
  const StagedKeys staged_keys(staged);
  InstalledFiles installed(os, PathList(staged.size(), [&](std::size_t i) {
                             return install_dir.join(staged[i].relative);
                           }));
  for (const std::string& entry : marker_entries) {
    if (staged_keys.contains(component_key(Path(entry)))) continue;  // still part of the build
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
