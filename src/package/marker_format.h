// The install marker's format, shared by the updater that reads it and the
// publisher that writes it: ".brackmoss-install" in install_dir lists the
// files the installed build put there, so that the next update can delete
// those it no longer ships.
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

// Whether a line holding exactly `relative` reads back as that entry: the
// reader trims white space and skips lines that start with "#". `relative`
// must be valid UTF-8 and not empty.
bool marker_can_list(std::string_view relative);

// Parses the marker's bytes. Never fails: anything unusable is none. An
// accepted entry is its trimmed line text, unchanged.
MarkerEntries parse_install_marker(std::string_view bytes);

// The marker text listing `relative_paths`, one line each, in the given order.
std::string make_install_marker(const std::vector<std::string>& relative_paths);

}  // namespace bm
