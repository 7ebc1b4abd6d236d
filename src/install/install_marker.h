// The install marker: ".brackmoss-install" in install_dir lists the files the
// installed build put there, so that the next update can delete those it no
// longer ships. The updater only reads it; a build that ships one at its top
// level gets it installed like any other file.
//
// Format: UTF-8 throughout (no byte-order mark), lines split at LF (CR LF
// works too), each line trimmed of Unicode White_Space. Line 1 is exactly
// "brackmoss-install 1"; after it, empty lines and lines starting with "#"
// are skipped and every other line is one path relative to install_dir.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/update_log.h"
#include "platform/platform.h"

namespace bm {

inline constexpr char kInstallMarkerName[] = ".brackmoss-install";
inline constexpr char kInstallMarkerHeader[] = "brackmoss-install 1";

// The entries of a usable marker, in line order, duplicates kept; none when
// the marker is missing or unusable (a legacy install: nothing is deleted).
using MarkerEntries = std::optional<std::vector<std::string>>;

// Whether a trimmed marker line may name an installed file: only normal
// names, so no drive or share prefix, no root, no leading "." and no ".."
// anywhere, and no NUL. A "." elsewhere and doubled separators are harmless.
bool is_acceptable_marker_entry(std::string_view entry);

// Parses the marker's bytes. Never fails: anything unusable is none. An
// accepted entry is its trimmed line text, unchanged.
MarkerEntries parse_install_marker(std::string_view bytes);

// Reads install_dir's marker and logs "  marker:      found ({n} files)" or
// "  marker:      none (legacy install; no deletions)". A marker that cannot
// be opened or read is none.
MarkerEntries read_install_marker(Platform& os, Log* log, const Path& install_dir);

}  // namespace bm
