// Which delta format a patch may use. A patch is installed by the updater of
// its base build (the game starts the updater it has), so a delta must be of
// a format that updater reads. Every updater names the formats it reads in
// its executable (kDeltaFormatsMarker); one that names none is from before
// format 2 and reads format 1 only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bm::publish {

// Format 3 (and so 4) is also the patch that carries no more container than needed:
// the new marker as a delta of the base's, delta streams named by number
// (patch_format.h, description version 2).
inline constexpr int kNewestDeltaFormat = 4;

// The formats an updater executable's bytes name; {1} when they name none.
std::vector<int> delta_formats_in(std::string_view executable);

// Whether a build's file is the updater: brackmoss-updater.exe or
// brackmoss-updater in any folder, in any letter case.
bool is_updater_file(std::string_view relative);

// The newest of `formats` that this publisher writes.
int newest_known(const std::vector<int>& formats);
// "1 2": the formats as the summary lists them.
std::string formats_text(const std::vector<int>& formats);

}  // namespace bm::publish
