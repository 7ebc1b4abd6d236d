// `brackmoss-publish pack`: turns a game build directory into an update
// archive that the updater installs: the build under the top folder
// "Brackmoss", with the install marker at its top level listing every shipped
// file (the marker itself included, so the build keeps owning it).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/marker_format.h"
#include "platform/platform.h"
#include "publish/build_check.h"
#include "publish/zip_writer.h"

namespace bm::publish {

inline constexpr int kDefaultLevel = 6;
inline constexpr std::uint32_t kModeFile = 0100644;
inline constexpr std::uint32_t kModeExecutable = 0100755;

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
  ZipLimits limits;
};

struct PackProgress {
  std::size_t files_done = 0;
  std::size_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};
using PackProgressFn = std::function<void(const PackProgress&)>;

// Checks the build and writes the archive. A build the updater could not
// install faithfully is refused before anything is written, with one line per
// offending file. The archive itself, when it lies inside the build, is never
// packed (nor its ".partial" file). The archive appears under its name only
// when complete: it is written beside it as "{archive}.partial", which a
// failure deletes. Gives the archive's size.
Result<std::uint64_t> pack_build(Platform& os, const PackOptions& options,
                                 const PackProgressFn& progress = nullptr);

// A checked build ready to pack: its files in the order the updater lists a
// staged build (the install marker among them, sized as written) and the
// format 2 marker listing each with its size and SHA-256.
struct PackPlan {
  std::vector<BuildFile> files;
  std::vector<MarkerFile> marker_files;  // in the same order
  std::string marker;
};

// Lists, checks and hashes the build: everything before the archive is
// written. Refuses a build the updater could not install faithfully.
Result<PackPlan> plan_pack(Platform& os, const PackOptions& options);

// The size and SHA-256 of a file, read through `buffer`.
Result<FileSum> file_sum(Platform& os, const Path& path, std::vector<char>& buffer);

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

// Exit code 0 on success, 1 on a failure or refusal; errors go to `err`. A
// progress line goes to `err` only when it is the process's stderr on a
// terminal, and a one-line summary after it; --quiet drops both.
int pack_command(Platform& os, const PackOptions& options, std::ostream& out, std::ostream& err);

}  // namespace bm::publish
