// The contained-name rule: which archive entry names the updater extracts.
// The publisher's verify applies the same rule, so both skip the same entries.
#pragma once

#include <string_view>

namespace bm {

// Whether an entry name stays inside the directory it is extracted to: no NUL,
// no drive ("C:"), no leading separator (rooted, UNC, device or
// extended-length), and no ".." that climbs above the start. Both "/" and
// "\" separate; empty and "." components are ignored.
bool is_contained_name(std::string_view name);

}  // namespace bm
