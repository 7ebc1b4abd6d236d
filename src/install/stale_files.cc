#include "install/stale_files.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>

#include "base/path_rules.h"
#include "install/install_marker.h"
#include "install/installed_files.h"

namespace bm {

namespace {

// The relative paths of the new build's files: the staged ones, then, when
// the update installed the new build's marker, every file that marker lists
// (a patch stages only what changed, yet its unchanged files are just as
// much the new build's).
class NewBuild {
 public:
  NewBuild(const std::vector<RecordedFile>& staged, MarkerEntries listed)
      : staged_(staged), listed_(std::move(listed)) {}
  std::size_t size() const { return staged_.size() + (listed_ ? listed_->size() : 0); }
  const std::string& operator[](std::size_t i) const {
    return i < staged_.size() ? staged_[i].relative : (*listed_)[i - staged_.size()];
  }

 private:
  const std::vector<RecordedFile>& staged_;
  MarkerEntries listed_;
};

// Which marker entries the new build still ships, by component key. Holds a
// hash and an index per file rather than every key, so that a build of
// 100,000 files costs little memory; a matching hash is confirmed on the key
// itself.
class StagedKeys {
 public:
  explicit StagedKeys(const NewBuild& files) : files_(files) {
    hashes_.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      hashes_.emplace_back(hash(component_key(Path(files[i]))), static_cast<std::uint32_t>(i));
    }
    std::sort(hashes_.begin(), hashes_.end());
  }

  bool contains(const std::string& key) const {
    const std::uint64_t h = hash(key);
    auto it = std::lower_bound(hashes_.begin(), hashes_.end(), std::make_pair(h, std::uint32_t{0}));
    for (; it != hashes_.end() && it->first == h; ++it) {
      if (component_key(Path(files_[it->second])) == key) return true;
    }
    return false;
  }

 private:
  static std::uint64_t hash(const std::string& key) { return std::hash<std::string>()(key); }

  const NewBuild& files_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> hashes_;
};

bool installs_marker(const std::vector<RecordedFile>& staged) {
  return std::any_of(staged.begin(), staged.end(), [](const RecordedFile& f) {
    return path_components_equal(Path(f.relative), Path(kInstallMarkerName));
  });
}

}  // namespace

void remove_stale_files(Platform& os, Log* log, const Path& install_dir,
                        const std::vector<std::string>& marker_entries,
                        const std::vector<RecordedFile>& staged) {
  // Past the commit the installed marker is the new build's own.
  const NewBuild files(staged, installs_marker(staged)
                                   ? read_install_marker(os, /*log=*/nullptr, install_dir)
                                   : MarkerEntries());
  const StagedKeys staged_keys(files);
  InstalledFiles installed(
      os, PathList(files.size(), [&](std::size_t i) { return install_dir.join(files[i]); }));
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
