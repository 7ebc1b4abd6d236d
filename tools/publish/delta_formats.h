// Which delta format a patch may use. A patch is installed by the updater of
// its base build (the game starts the updater it has), so a delta must be of
// a format that updater reads. Every updater names the formats it reads in
// its executable (kDeltaFormatsMarker); one that names none is from before
// format 2 and reads format 1 only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "publish/patch.h"

namespace bm::publish {

inline constexpr int kNewestDeltaFormat = 2;

// The formats an updater executable's bytes name; {1} when they name none.
std::vector<int> delta_formats_in(std::string_view executable);

// Whether a build's file is the updater: brackmoss-updater.exe or
// brackmoss-updater in any folder, in any letter case.
bool is_updater_file(std::string_view relative);

struct DeltaFormatChoice {
  int format = 1;
  std::string why;  // for the summary: whose updater was asked and what it said
};

// The newest format that the base build's updater reads: `updater` (a file
// holding the updater that the base's players run) when given, else every
// updater the base package ships (read into `scratch`); format 1 when it
// ships none.
Result<DeltaFormatChoice> choose_delta_format(Platform& os, const BasePackage& base,
                                              const std::optional<Path>& updater,
                                              const Path& scratch);

}  // namespace bm::publish
