#include "install/stale_files.h"

#include <algorithm>
#include <utility>

#include "base/path_index.h"
#include "base/path_rules.h"
#include "install/install_marker.h"
#include "install/installed_files.h"

namespace bm {

namespace {

// The relative paths of the new build's files: the staged ones, then those
// the update left as they were (a patch stages only what changed, yet its
// unchanged files are just as much the new build's).
class NewBuild {
 public:
  NewBuild(const std::vector<RecordedFile>& staged, const std::vector<std::string>& unstaged)
      : staged_(staged), unstaged_(unstaged) {}
  std::size_t size() const { return staged_.size() + unstaged_.size(); }
  const std::string& operator[](std::size_t i) const {
    return i < staged_.size() ? staged_[i].relative : unstaged_[i - staged_.size()];
  }

 private:
  const std::vector<RecordedFile>& staged_;
  const std::vector<std::string>& unstaged_;
};

bool installs_marker(const std::vector<RecordedFile>& staged) {
  return std::any_of(staged.begin(), staged.end(), [](const RecordedFile& f) {
    return path_components_equal(Path(f.relative), Path(kInstallMarkerName));
  });
}

}  // namespace

void remove_stale_files(Platform& os, Log* log, const Path& install_dir,
                        const std::vector<std::string>& marker_entries,
                        const std::vector<RecordedFile>& staged,
                        const std::vector<std::string>* unstaged, const UpdateRecord* record) {
  // A recovery knows only the files the update staged. Past the commit the
  // installed marker is the new build's own: of its entries only those the
  // update did not stage are held, as the list would otherwise be held twice
  // beside the previous build's. An entry is left out only when a staged
  // file has its very spelling; any other stays and counts as before.
  std::vector<std::string> listed;
  if (!unstaged && installs_marker(staged)) {
    const PathIndex staged_index(staged.size(), [&staged](std::size_t i) -> const std::string& {
      return staged[i].relative;
    });
    MarkerEntries read =
        read_install_marker(os, /*log=*/nullptr, install_dir, [&](std::string_view entry) {
          const std::optional<std::size_t> i = staged_index.find(entry);
          return !i || staged[*i].relative != entry;
        });
    if (read) listed = std::move(*read);
  }
  const NewBuild files(staged, unstaged ? *unstaged : listed);
  // Which marker entries the new build still ships.
  const PathIndex new_build(files.size(),
                            [&files](std::size_t i) -> const std::string& { return files[i]; });
  InstalledFiles installed(
      os, PathList(files.size(), [&](std::size_t i) { return install_dir.join(files[i]); }));
  for (std::size_t k = 0; k < marker_entries.size(); ++k) {
    const std::string& entry = marker_entries[k];
    if (new_build.find(entry)) continue;  // still part of the build
    const FileIndex* proof = record ? stale_file(*record, k) : nullptr;
    if (record && !proof) continue;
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
    if (proof && !is_recorded_file(*proof, index_of(id.value()))) {
      log_line(log, "  recover:     kept " + entry + " (not the stale file the update found)");
      continue;
    }
    Status removed = os.delete_file(candidate);
    if (removed.ok()) {
      log_line(log, "  removed stale: " + entry);
    } else {
      log_line(log, "  stale remove non-fatal " + entry + ": " + removed.error());
    }
  }
}

}  // namespace bm
