// The install marker's format, shared by the updater that reads it and the
// publisher that writes it: ".brackmoss-install" in install_dir lists the
// files the installed build put there, so that the next update can delete
// those it no longer ships.
//
// Format: UTF-8 throughout (no byte-order mark), lines split at LF (CR LF
// works too), each line trimmed of Unicode White_Space. Line 1 is the header;
// after it, empty lines and lines starting with "#" are skipped.
//   Format 1, "brackmoss-install 1": every other line is one path relative
//   to install_dir; an unacceptable path is skipped on its own.
//   Format 2, "brackmoss-install 2": every other line is
//   "{size}\t{sha256}\t{relative}" (decimal size, 64 lower-case hex digits),
//   so that a patch can check the files it builds on. The marker lists
//   itself as "-\t-\t.brackmoss-install", as it cannot hold its own digest.
//   Any malformed line, or a path listed twice, makes the whole marker
//   unusable: an updater must not delete, nor patch, by a list it cannot
//   trust. Tabs are safe separators: Windows names cannot hold one.
// A marker may carry its build's release order in a line that every reader
// of either format skips as a comment, "#release-order\t{decimal}" right
// after the header: a client trusts no feed of a lower sequence over the
// build, even with no memory of its own (a fresh installation).
// The SHA-256 of the marker's bytes identifies the installed build.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.h"
#include "package/file_sum.h"

namespace bm {

inline constexpr char kInstallMarkerName[] = ".brackmoss-install";
inline constexpr char kInstallMarkerHeader[] = "brackmoss-install 1";
inline constexpr char kInstallMarkerHeader2[] = "brackmoss-install 2";
inline constexpr char kReleaseOrderPrefix[] = "#release-order\t";

// One line of a format 2 marker; the marker's own line has no sum.
struct MarkerFile {
  std::string relative;
  std::optional<FileSum> sum;
  friend bool operator==(const MarkerFile&, const MarkerFile&) = default;
};
using MarkerFiles = std::optional<std::vector<MarkerFile>>;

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

// Parses the marker's bytes, either format. Never fails: anything unusable
// is none. An accepted entry is its trimmed path text, unchanged. With
// `keep`, only the accepted entries it keeps are held, so that a caller who
// knows most of the list already never holds it twice; `accepted` then gets
// the number of accepted entries, kept or not.
using KeepEntry = std::function<bool(std::string_view)>;
MarkerEntries parse_install_marker(std::string_view bytes, const KeepEntry& keep = nullptr,
                                   std::size_t* accepted = nullptr);

// A format 1 marker's lines after the header, trimmed, blank lines and
// comments dropped, those the reader skips included (for a gate that names
// them); none for anything else.
std::optional<std::vector<std::string>> format_one_marker_lines(std::string_view bytes);

// A format 2 marker's lines with their sums; none for anything else.
MarkerFiles parse_install_marker_files(std::string_view bytes);

// The format 1 marker text listing `relative_paths`, one line each, in the
// given order.
std::string make_install_marker(const std::vector<std::string>& relative_paths);

// The format 2 marker text of `files`, in the given order, with the release
// order line when one is given. A file without a sum is written
// "-\t-\t{relative}", which only the marker's own name may be.
std::string make_install_marker_v2(const std::vector<MarkerFile>& files,
                                   std::optional<std::uint64_t> release_order = std::nullopt);

// The release order of a marker of either format; none when it has no
// well-formed release order line right after its header.
std::optional<std::uint64_t> marker_release_order(std::string_view bytes);

}  // namespace bm
