// verify's checks of a patch package: its layout, its description and new
// marker, the package's accounting of every file of the new build, and, with
// the full package it patches, the new build rebuilt from the two.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "package/marker_format.h"
#include "package/patch_account.h"
#include "package/patch_format.h"
#include "platform/platform.h"
#include "publish/archive_contents.h"

namespace bm::publish {

// Whether the archive holds a patch's description at its fixed place.
bool is_patch(const ArchiveContents& contents);

// A patch package as its checks read it: what it carries, by path in the new
// build (the landing form), and the archive entry of each whole file and
// delta stream.
struct PatchView {
  std::optional<PatchDescription> description;
  std::optional<std::vector<MarkerFile>> marker;
  PatchContents contents;
  std::vector<const ArchiveEntry*> whole_entries;   // one a contents.whole
  std::vector<const ArchiveEntry*> stream_entries;  // one a contents.streams
  // Description version 2: the new marker's delta, which rebuild_problems
  // applies to the base's marker (until then `marker` is unknown).
  std::optional<std::string> marker_delta;
};

// The checks of a patch that need no base: its layout, its description, its
// new marker (format 2, listing the executable at the top level, names the
// updater can install), and every file shipped whole or as a delta accounted
// for by them. Fills `view` for rebuild_problems. A patch that rebuilds its
// new marker from the base's has its marker checked by rebuild_problems.
std::vector<std::string> patch_problems(const ArchiveContents& contents, const std::string& exe,
                                        PatchView& view);

// Rebuilds every file of the new build from the patch `archive` and the base
// package, as the updater would from the patch and an installation of the
// base, and compares each with the new marker: whole files were compared with
// it by patch_problems, deltas are applied to the base's files, unchanged
// files must have the same size and digest in the base. The base's own files
// are checked against its marker too. Every delta must be of a format the
// base build's updater reads (`base_updater`, else the one the base ships;
// delta_formats.h). `ok_text` gets the counts.
std::vector<std::string> rebuild_problems(Platform& os, const Path& archive, const Path& base_path,
                                          const std::optional<Path>& base_updater,
                                          const std::string& exe, const PatchView& view,
                                          std::string* ok_text);

}  // namespace bm::publish
