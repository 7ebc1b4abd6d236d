// What pack and a patch both stand on: the options, the checked and hashed
// build they pack, the file modes their entries carry, adding a build file as
// an entry, and writing an archive only ever whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/marker_format.h"
#include "platform/platform.h"
#include "publish/build_check.h"
#include "publish/delta2_encoder.h"
#include "publish/work_pool.h"
#include "publish/zip_writer.h"

namespace bm::publish {

inline constexpr int kDefaultLevel = 6;
inline constexpr std::uint64_t kDefaultWorkMemory = std::uint64_t{800} << 20;
inline constexpr std::uint32_t kModeFile = 0100644;
inline constexpr std::uint32_t kModeExecutable = 0100755;

// How far pack has come, for a progress line: the build's files are read
// twice, first to hash them for the install marker, then to pack them.
struct PackProgress {
  bool hashing = false;  // the first read, else the packing
  std::size_t files_done = 0;
  std::size_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};
using PackProgressFn = std::function<void(const PackProgress&)>;

struct PackOptions {
  Path build_dir;
  Path archive;
  std::optional<std::string> exe;  // a file name at the build's top level
  int level = kDefaultLevel;
  // Left out of the archive: a pattern without "/" matches any file or
  // folder name, one with "/" a path below the build (fnmatch rules, "*" not
  // crossing "/"); a folder left out takes everything below it.
  std::vector<std::string> excludes;
  // A patch against this full package instead of a full package (patch.h).
  std::optional<Path> base;
  // The updater that the base's players run, when the base package does not
  // ship it: it tells which delta format the patch may use.
  std::optional<Path> base_updater;
  bool quiet = false;  // the command: no progress line, no summary
  // Threads that hash, compress and make deltas of the build's files; 0:
  // one per core.
  std::size_t jobs = 0;
  // What a patch's deltas in the making may hold at once, beside the rest
  // of the run: with it a patch of files of any size stays within 1 GiB.
  std::uint64_t work_memory = kDefaultWorkMemory;
  Delta2Options delta2;  // how a format 2 delta is matched in parts
  // Written into the install marker: games with this build installed trust
  // no feed of a lower sequence, even with no memory of their own. The same
  // for the full package and the patches to it, so they ship one build.
  std::optional<std::uint64_t> release_order;
  ZipLimits limits;
};

// A checked build ready to pack: its files in the order the updater lists a
// staged build (the install marker among them, sized as written) and the
// format 2 marker listing each with its size and SHA-256.
struct PackPlan {
  std::vector<BuildFile> files;
  std::vector<MarkerFile> marker_files;  // in the same order
  std::string marker;
};

// Lists, checks and hashes the build: everything before the archive is
// written. Refuses a build the updater could not install faithfully, with one
// line per offending file. The archive itself, when it lies inside the build,
// is never planned (nor its ".partial" file), nor the base of a patch.
// The files are hashed on options.jobs threads; `progress` is called on the
// calling thread.
Result<PackPlan> plan_pack(Platform& os, const PackOptions& options,
                           const PackProgressFn& progress = nullptr);

// The threads options.jobs asks for.
std::size_t pack_jobs(const PackOptions& options);

// The size and SHA-256 of a file, read through `buffer`.
Result<FileSum> file_sum(Platform& os, const Path& path, std::vector<char>& buffer);
Result<FileSum> file_sum(SharedOpener& opener, const Path& path, std::vector<char>& buffer);

// Adds the build's file as entry `name`, with its executable bit.
Status add_build_file(Platform& os, ZipWriter& zip, const std::string& name, const Path& build_dir,
                      const BuildFile& file, const ProgressFn& progress = nullptr);

// Gives `archive` the bytes `write` puts into a file, which it writes as
// "{archive}.partial" (cut to the length `write` gives) and renames into
// place; a failure deletes the partial file.
Result<std::uint64_t> write_through_partial(
    Platform& os, const Path& archive, const std::function<Result<std::uint64_t>(File&)>& write);

// "1.5 MiB": a size for people, in binary units.
std::string human_bytes(std::uint64_t bytes);

// Whether `relative` (a "/"-separated path below the build) is left out by
// one of `patterns`.
bool is_excluded(std::string_view relative, const std::vector<std::string>& patterns);

}  // namespace bm::publish
