// Whether the volumes have room for an update, asked before anything is
// written: a full disk found in the middle of the apply costs minutes of
// work and a rollback, and one found while extracting fills the player's
// disk for nothing.
#pragma once

#include <cstdint>
#include <string>

#include "base/log.h"
#include "platform/platform.h"
#include "zip/zip_reader.h"

namespace bm {

// Bytes an update will write: into the staging directory, and as new files
// into install_dir (each copied in beside its previous version, which stays
// as a backup until the commit point).
struct SpaceNeed {
  std::uint64_t staged = 0;
  std::uint64_t installed = 0;
};

// a + b, or the most a size can be when that overflows.
std::uint64_t sum_capped(std::uint64_t a, std::uint64_t b);

// Each file's size rounded up to whole 4 KiB clusters, as a volume stores it.
std::uint64_t stored_size(std::uint64_t size);

// What extracting the archive and installing its files needs, from its
// central directory: every entry that would be extracted as a file, in both.
SpaceNeed space_needed(const ZipReader& reader);

// Compares the need with the space free where the staging directory and
// install_dir lie (the nearest existing folder above when one is not there
// yet), both together when one volume holds both, and a little more for the
// record and the log. Fails with "not enough space on volume {volume}: the
// update needs {n} there ({for what}), {f} free; nothing was changed". A
// volume whose space cannot be read is not judged: "  space check
// non-fatal {path}: {error}".
Status check_free_space(Platform& os, Log* log, const SpaceNeed& need, const Path& staging_dir,
                        const Path& install_dir);

// A size as a player reads it: "{n} bytes" below 10 KiB, "{n} KiB" below
// 10 MiB, else "{n} MiB"; rounded up when `up`, else down.
std::string size_text(std::uint64_t bytes, bool up);

}  // namespace bm
