// The way out of a record that no run can act on: a damaged record, or a
// committed update whose new file has gone since (quarantined by a
// scanner, say). Recovery then keeps everything and fails every time; this
// moves the record and every backup it names into one new folder in
// install_dir, so that nothing is lost and a full package can install.
#pragma once

#include <string>

#include "base/log.h"
#include "platform/platform.h"

namespace bm {

// The folder's name: "{kSetAsideName}-{n}", n the first number not taken.
inline constexpr char kSetAsideName[] = ".brackmoss-set-aside";

// What a failed recovery tells the support desk to do when trying again
// does not help.
std::string set_aside_hint(const Path& install_dir);

// Moves the record and the backups into the new folder, keeping their paths
// relative to install_dir; the files at the targets stay as they are. With a
// record that cannot be read, every "*.bmbak" file found below install_dir
// (links not followed) counts as a backup. Logs "  set aside:   {rel}" per
// file and "  set aside:   OK ({n} files in {folder})", or
// "  set aside:   nothing to set aside" without a record. The record moves
// last, so a run that fails part-way can be repeated: "set aside {rel}:
// {error}".
Status set_aside_interrupted_update(Platform& os, Log* log, const Path& install_dir);

}  // namespace bm
