/*
 * Adds up the disk space an archive's files will take and fails when a volume has too little free.
 * space_needed turns the entry list into two byte counts; check_free_space looks up the volume
 * behind each target folder, merges counts that fall on one volume and compares each total with
 * what is available. Sums and roundings stop at UINT64_MAX instead of wrapping, so an absurd
 * recorded size cannot pass as a small one.
 */
#include "staging/space_check.h"

#include <optional>
#include <vector>

#include "base/path_rules.h"
#include "package/contained_name.h"

namespace bm {

namespace {

constexpr std::uint64_t kCluster = 4096;
// The record, the log and the folders the update makes, beyond its files.
constexpr std::uint64_t kSpare = std::uint64_t{1} << 20;

// The space of the volume that holds `p`, asked of the nearest existing
// folder at or above it.
Result<VolumeSpace> space_at(Platform& os, const Path& p) {
  // Just a not-found error moves the walk one folder up; another error is returned at once. With
  // no parent left, the caller gets the last not-found result.
  Path at = p;
  for (;;) {
    Result<VolumeSpace> space = os.volume_space(at);
    if (space.ok() || space.error_kind() != ErrorKind::kNotFound) return space;
    std::optional<Path> up = parent_path(at);
    if (!up || up->empty()) return space;
    at = *up;
  }
}

struct Demand {
  VolumeSpace space;
  std::uint64_t bytes = 0;
  std::string what;
};

}  // namespace

std::uint64_t sum_capped(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint64_t stored_size(std::uint64_t size) {
  // Adding kCluster - 1 before the division rounds up: 1 gives 4096, 4096 stays 4096, 4097 gives
  // 8192, and 0 stays 0.
  return size > UINT64_MAX - (kCluster - 1) ? UINT64_MAX
                                            : (size + kCluster - 1) / kCluster * kCluster;
}

SpaceNeed space_needed(const ZipReader& reader) {
  SpaceNeed need;
  for (std::size_t i = 0; i < reader.size(); ++i) {
    const ZipEntry entry = reader.info(i);
    // As the extraction takes them: directories and names it skips hold no data.
    if (!is_contained_name(entry.name) || entry.name.empty() || is_separator(entry.name.back())) {
      continue;
    }
    need.staged = sum_capped(need.staged, stored_size(entry.uncompressed_size));
  }
  need.installed = need.staged;
  return need;
}

std::string size_text(std::uint64_t bytes, bool up) {
  const auto in = [&](std::uint64_t unit) {
    return up ? bytes / unit + (bytes % unit != 0 ? 1 : 0) : bytes / unit;
  };
  if (bytes < (std::uint64_t{10} << 10)) return std::to_string(bytes) + " bytes";
  if (bytes < (std::uint64_t{10} << 20)) return std::to_string(in(1024)) + " KiB";
  return std::to_string(in(std::uint64_t{1} << 20)) + " MiB";
}

Status check_free_space(Platform& os, Log* log, const SpaceNeed& need, const Path& staging_dir,
                        const Path& install_dir) {
  std::vector<Demand> demands;
  const auto add = [&](const Path& where, std::uint64_t bytes, const std::string& what) {
    if (bytes == 0) return;
    Result<VolumeSpace> space = space_at(os, where);
    if (!space.ok()) {
      log_line(log, "  space check non-fatal " + where.text() + ": " + space.error());
      return;
    }
    for (Demand& d : demands) {
      // Two folders on one volume draw on the same free space, so 600 MiB for each is judged as
      // 1200 MiB.
      if (d.space.id == space.value().id) {
        d.bytes = sum_capped(d.bytes, bytes);
        d.what += " and " + what;
        return;
      }
    }
    demands.push_back(Demand{space.value(), bytes, what});
  };
  add(staging_dir, need.staged, "the staging directory " + staging_dir.text());
  add(install_dir, need.installed, "the new files in " + install_dir.text());
  for (const Demand& d : demands) {
    // The spare is added once per volume, after merging; a need equal to the free space passes.
    const std::uint64_t needed = sum_capped(d.bytes, kSpare);
    if (needed <= d.space.available) continue;
    return Error{"not enough space on volume " + d.space.name + ": the update needs " +
                 size_text(needed, /*up=*/true) + " there (" + d.what + "), " +
                 size_text(d.space.available, /*up=*/false) + " free; nothing was changed"};
  }
  return success();
}

}  // namespace bm
