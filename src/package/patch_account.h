// A patch's accounting: every file of the new build's marker arrives whole
// (shipped below "files/"), rebuilt (by a delta the description lists) or
// unchanged (in the base build's marker with the same size and digest), and
// nothing the patch carries is left over. Paths match by path component
// equality, as the installation's files do.
//
// Pure: the updater gives it what it found in the staging directory and the
// installed marker, verify what it read from the archive and the base
// package. It gives every problem, in the order the updater meets them, so
// the updater refuses with the first and verify lists them all; each says the
// problem its own way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "package/marker_format.h"
#include "package/patch_format.h"

namespace bm {

// A file shipped whole, by its path below "files/"; its size and digest when
// the caller has read them.
struct WholeFile {
  std::string relative;
  std::optional<FileSum> sum;
};

// What a patch carries, by path in the new build.
struct PatchContents {
  std::vector<WholeFile> whole;
  std::vector<PatchDelta> deltas;  // the description's
  // The delta streams below "deltas/" when the caller has listed them; none
  // when each stream is found as its delta is applied.
  std::optional<std::vector<std::string>> streams;
  // Streams named by the number of their delta (from 1), not its target.
  bool numbered_streams = false;
};

enum class PatchFault : std::uint8_t {
  kWholeNotInNewBuild,      // whole[item] is no file of the new marker
  kWholeDiffers,            // whole[item] has another sum than new_files[file]
  kDeltaWithoutStream,      // deltas[item] has no stream
  kTargetNotInNewBuild,     // deltas[item]'s target is no file of the new marker with a sum
  kTargetArrivesTwice,      // deltas[item]'s target is shipped whole, or rebuilt already
  kStreamNotInDescription,  // streams[item] rebuilds nothing the description lists
  kSourceNotInBase,         // deltas[item]'s base source `source` is no file of the base
                            // marker with a sum
  kSourceNotReady,          // deltas[item]'s new source `source` is no file of the new marker
                            // with a sum that is shipped whole or rebuilt by a delta above
  kNotInBase,               // new_files[file] arrives neither shipped nor from the base
  kChangedSinceBase,        // new_files[file] is not shipped, and base_files[base] differs
};

struct PatchProblem {
  PatchFault fault;
  std::size_t item = 0;    // in whole, deltas or streams, as the fault says
  std::size_t file = 0;    // in the new marker's files, where the fault names one
  std::size_t base = 0;    // in the base marker's files, for kChangedSinceBase
  std::size_t source = 0;  // in the delta's sources, for a fault of one
};

// How one file of the new build arrives; `from` is its index in whole, in
// deltas or in the base's files.
struct Arrival {
  enum class How : std::uint8_t { kNone, kWhole, kRebuilt, kUnchanged };
  How how = How::kNone;
  std::size_t from = 0;
};

// One delta of the description, resolved; none where it names nothing.
struct DeltaUse {
  std::optional<std::size_t> target;  // in the new marker's files
  // One for each of the delta's sources: in the base marker's files, or in
  // the new marker's for a source of the new build. A base source stays
  // none when the base is unknown.
  std::vector<std::optional<std::size_t>> sources;
  std::optional<std::size_t> stream;  // in streams
  bool all_sources_found() const {
    for (const std::optional<std::size_t>& s : sources) {
      if (!s) return false;
    }
    return true;
  }
};

struct PatchAccount {
  std::vector<Arrival> arrivals;  // a file of the new marker each
  std::vector<DeltaUse> deltas;   // a delta of the description each
  // The base's files the new build does not list: what the patch drops.
  std::vector<std::size_t> dropped;
  std::vector<PatchProblem> problems;
};

// Accounts for `new_files` (the new marker's) with `contents`. Without
// `base_files` the base is unknown: sources, unchanged files and dropped ones
// are left unchecked.
PatchAccount account_patch(const std::vector<MarkerFile>& new_files,
                           const std::vector<MarkerFile>* base_files,
                           const PatchContents& contents);

}  // namespace bm
