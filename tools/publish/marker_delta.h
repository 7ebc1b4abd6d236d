// The new build's install marker as a delta of the base build's (format 1
// operations), for a patch whose base updater rebuilds it: between two
// builds most lines stay as they were, and a changed file's line changes in
// its size and digest only, so the delta carries little more than those.
#pragma once

#include <string>
#include <string_view>

namespace bm::publish {

// A delta stream (magic included) that rebuilds `target` from `base`. Lines
// the base holds are copied from it, wherever they lie; a line whose path
// the base lists with another sum is copied around its new bytes. Any two
// texts give a sound stream: at worst it carries `target` whole.
std::string marker_delta(std::string_view base, std::string_view target);

}  // namespace bm::publish
