// A patch package: the files that changed between a base build and a new
// one, as a signed ZIP like a full package. The publisher writes it and the
// updater rebuilds the new build's changed files from it and the installed
// base build.
//
// Layout, below the top folder "Brackmoss-patch":
//   patch            the description (below)
//   files/{rel}      files shipped whole, the new build's marker among them
//   deltas/{rel}     how to rebuild {rel} from one file of the base build
// Every file of the new build's marker is shipped whole, rebuilt by a delta,
// or unchanged: in the base marker with the same size and digest. Nothing
// lies where a full package has its build ("Brackmoss" or the top level), so
// an updater that knows only full packages finds no executable and refuses
// the patch before it changes anything.
//
// Description: UTF-8, LF line ends, nothing trimmed:
//   brackmoss-patch 1
//   base\t{sha256}                the digest of the base build's marker bytes
//   delta\t{target}\t{source}     per rebuilt file; paths as the markers write them
//   rebuild\t{target}\t{from}\t{source}[\t{from}\t{source}]...
//                                 the same, from up to kMaxDeltaSources files
//                                 read one after the other as one source;
//                                 {from} is "base" (a file of the base build,
//                                 as installed) or "new" (a file of the new
//                                 build that the patch ships whole, or
//                                 rebuilds on a line above). Only an updater
//                                 that reads format 3 reads this line.
// Deltas are rebuilt in the order of their lines.
//
// Description version 2, "brackmoss-patch 2", made only for a base whose
// updater reads delta format 3, carries no more container than needed:
//   marker\t{size}\t{sha256}    right after the base line: the new build's
//                               marker, rebuilt from the installed base marker
// and the entries, below the top folder:
//   patch            the description
//   m                the new marker's delta; its source is the base's marker
//   d/{n}            the stream of the description's n-th delta line (from 1)
//   files/{rel}      files shipped whole, never the marker
// A stream is named by its number, not its path: the archive writes every
// entry's name twice. The marker line's digest proves the rebuilt marker as
// the marker's lines prove every other file.
//
// Delta, format 1: "BMDELTA1", then operations until the end:
//   'C' u64le offset, u64le length   that many bytes of the source from offset
//   'D' u64le length, bytes          the bytes themselves
// Lengths are never 0. The rebuilt file is the operations' output in order.
// Formats 2, 3 and 4, "BMDELTA2" to "BMDELTA4": package/delta2.h. An updater
// names the formats it reads in its executable (kDeltaFormatsMarker), so that
// the publisher never gives an installation a delta its updater cannot read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/result.h"
#include "crypto/crypto.h"
#include "package/delta2.h"
#include "package/file_sum.h"

namespace bm {

inline constexpr char kPatchFolder[] = "Brackmoss-patch";
inline constexpr char kPatchDescriptionName[] = "patch";
inline constexpr char kPatchFilesFolder[] = "files";
inline constexpr char kPatchDeltasFolder[] = "deltas";
inline constexpr char kPatchDescriptionHeader[] = "brackmoss-patch 1";
inline constexpr char kPatchDescriptionHeader2[] = "brackmoss-patch 2";
inline constexpr char kPatchMarkerDeltaName[] = "m";
inline constexpr char kPatchNumberedDeltasFolder[] = "d";

// A patch's entry names in its archive, "/" separated: any below the top
// folder, the description, a file shipped whole and a file's delta, by its
// path in the new build.
inline std::string patch_entry(std::string_view relative) {
  return std::string(kPatchFolder) + "/" + std::string(relative);
}
inline std::string patch_description_entry() { return patch_entry(kPatchDescriptionName); }
inline std::string patch_whole_entry(std::string_view relative) {
  return patch_entry(std::string(kPatchFilesFolder) + "/" + std::string(relative));
}
inline std::string patch_delta_entry(std::string_view relative) {
  return patch_entry(std::string(kPatchDeltasFolder) + "/" + std::string(relative));
}
// Version 2's entries: the new marker's delta, and the stream of the
// description's delta line `number` (from 1).
inline std::string patch_marker_delta_entry() { return patch_entry(kPatchMarkerDeltaName); }
inline std::string patch_numbered_delta_entry(std::size_t number) {
  return patch_entry(std::string(kPatchNumberedDeltasFolder) + "/" + std::to_string(number));
}
inline constexpr char kDeltaMagic[] = "BMDELTA1";
// In every updater executable, word for word: the delta formats it reads.
// The publisher looks for it in the updater of a patch's base build (an
// updater without it reads format 1 only).
extern const char kDeltaFormatsMarker[];
inline constexpr std::size_t kDeltaMagicSize = 8;

// Where a delta's source file lies: in the installed base build, or among
// the new build's files that the patch has put in place already.
enum class SourceFrom : std::uint8_t { kBase, kNew };

struct PatchSource {
  std::string path;
  SourceFrom from = SourceFrom::kBase;
  friend bool operator==(const PatchSource&, const PatchSource&) = default;
};

// A delta reads at most this many files: each is open while it rebuilds.
inline constexpr std::size_t kMaxDeltaSources = 16;

struct PatchDelta {
  std::string target;
  std::vector<PatchSource> sources;  // never empty
  friend bool operator==(const PatchDelta&, const PatchDelta&) = default;
};

// Whether a delta reads one base file only, as every updater reads it (a
// "delta" line); any other needs an updater that reads format 3.
bool is_single_base_delta(const PatchDelta& delta);

// "a.pak", or "a.pak + new b.pak": a delta's sources for a message.
std::string sources_text(const PatchDelta& delta);

struct PatchDescription {
  Sha256Digest base{};
  std::vector<PatchDelta> deltas;
  int version = 1;
  std::optional<FileSum> marker;  // version 2, and only there
  friend bool operator==(const PatchDescription&, const PatchDescription&) = default;
};

// Refuses anything but a whole description: "line {n}: {why}". Every path
// must be an acceptable marker entry, a target may come only once, a delta
// reads 1 to kMaxDeltaSources files; version 2 needs its one marker line,
// version 1 has none.
Result<PatchDescription> parse_patch_description(std::string_view bytes);
std::string format_patch_description(const PatchDescription& description);

// The delta operations, appended to `out` (the magic is the caller's).
void append_copy_op(std::string& out, std::uint64_t offset, std::uint64_t length);
void append_data_op(std::string& out, std::string_view bytes);

// Rebuilds a file: reads `delta` from its start to its end, copies from
// `source` (of `source_size` bytes) by seeking, writes everything to `out`
// and feeds it to `hash`. Gives the number of bytes written. Stops before
// the output passes `max_size` (the size the new build records), so a delta
// can never fill the disk with what the digest check would refuse anyway.
// Errors name the fault: "not a delta", "truncated operation", "unknown
// operation", "empty operation", "copy past the end of the source",
// "output longer than {max_size} bytes", or a read or write error.
Result<std::uint64_t> apply_delta(File& delta, File& source, std::uint64_t source_size,
                                  std::uint64_t max_size, File& out, Sha256& hash);
// The same, for one of many rebuilds: format 2 keeps its buffers in
// `workspace` for the next.
Result<std::uint64_t> apply_delta(File& delta, File& source, std::uint64_t source_size,
                                  std::uint64_t max_size, File& out, Sha256& hash,
                                  Delta2Workspace& workspace);

}  // namespace bm
