// `brackmoss-publish pack --base OLD.zip`: a patch package that takes an
// installation of OLD's build to the new one, carrying only what changed:
// unchanged files are left out, content the base has under another name is a
// copy, a changed file is a delta against its base version when that is
// smaller, and everything else goes whole. The deltas are of the newest
// format that the base build's updater reads (delta_formats.h): format 3 or 2
// for a file of any size, format 1 for one of 1 MiB or more. The new build's
// install marker always goes whole, byte for byte what a full package of the
// build carries, so a patched installation ends with the same marker.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "package/marker_format.h"
#include "platform/platform.h"
#include "publish/delta_encoder.h"
#include "publish/delta_work.h"
#include "publish/plan.h"

namespace bm::publish {

// With format 1, a changed file below this size goes whole: its delta would
// save little.
inline constexpr std::uint64_t kDeltaMinSize = 1u << 20;

// A full package's install marker, taken as a patch's base.
struct BasePackage {
  Path archive;
  std::string marker;             // its bytes
  Sha256Digest id{};              // their SHA-256: the installed build's id
  std::vector<MarkerFile> files;  // in marker order
};

// Reads "Brackmoss/.brackmoss-install" of a package made by pack. Refuses an
// archive that is not such a package, and one whose marker is not format 2:
// an installation of that build cannot be checked file by file, so its
// players need a full package.
Result<BasePackage> read_base_package(Platform& os, const Path& archive);

// A private directory in the user's temporary directory, removed with
// everything in it when the object goes away.
class ScratchDir {
 public:
  explicit ScratchDir(Platform& os) : os_(os) {}
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  Status create();
  const Path& path() const { return path_; }

 private:
  Platform& os_;
  Path path_;
  bool made_ = false;
};

// Where read_base_files puts base file `index` (of BasePackage::files).
Path base_file_path(const Path& dir, std::size_t index);

// Reads the base package's files in one pass over the archive: each file
// `wanted[i]` is written to base_file_path(dir, i); every file read (all
// listed ones with `check_all`, else the wanted ones) is hashed and compared
// with the marker. Gives one line per file that differs or is missing; fails
// only when the archive or the directory cannot be used at all.
Result<std::vector<std::string>> read_base_files(Platform& os, const BasePackage& base,
                                                 const std::vector<bool>& wanted, const Path& dir,
                                                 bool check_all);

struct DeltaFormatChoice {
  int format = 1;
  std::string why;  // for the summary: whose updater was asked and what it said
};

// The newest delta format that the base build's updater reads
// (delta_formats.h): `updater` (a file holding the updater that the base's
// players run) when given, else every updater the base package ships (read
// into `scratch`); format 1 when it ships none.
Result<DeltaFormatChoice> choose_delta_format(Platform& os, const BasePackage& base,
                                              const std::optional<Path>& updater,
                                              const Path& scratch);

struct PatchSummary {
  std::size_t whole = 0;  // the new marker included
  std::size_t deltas = 0;
  std::size_t copies = 0;  // content the base holds under another name
  // Deltas that read more than the base file of their own name: another
  // base file, or files of the new build placed before them.
  std::size_t other_sources = 0;
  std::size_t unchanged = 0;
  std::uint64_t patch_bytes = 0;
  // The full package of the same build, estimated: entries the patch ships
  // whole and unchanged ones (from the base) at their packed sizes, a delta's
  // target at its base version's compression ratio.
  std::uint64_t full_bytes_estimate = 0;
  int delta_format = 1;  // of the deltas made (copies are always format 1)
  std::string delta_format_why;
  // Files shipped whole because the updater would refuse their delta
  // ("file: why"): it reads its sources too many times over.
  std::vector<std::string> refused_deltas;
};

// What a patch's progress reports: the deltas made, by files and by their
// new bytes, out of all to try.
struct PatchProgress {
  std::size_t files_done = 0;
  std::size_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};
using PatchProgressFn = std::function<void(const PatchProgress&)>;

// Writes the patch of options.build_dir against *options.base to
// options.archive (through "{archive}.partial"). Same inputs, same bytes.
// `progress` is called after each delta made, one call at a time.
Result<PatchSummary> pack_patch(Platform& os, const PackOptions& options,
                                const PatchProgressFn& progress = nullptr);

// "patch {archive}: N files changed (...), U unchanged, X, P% of the full
// package's ~Z (estimated)", then a line with the deltas' format and why.
std::string patch_summary_text(const Path& archive, const PatchSummary& summary);

}  // namespace bm::publish
