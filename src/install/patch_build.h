// A patch package in the staging directory: the new build's changed files,
// rebuilt from the installed base build and checked before the installation
// changes, so that a patch installs exactly the build a full package of the
// same version would, or nothing.
//
// Every refusal ends with "; a full package is needed", so that whoever reads
// the log's last line knows what to fetch:
//   "patch base mismatch: installed build {id} is not {base}; ..." ({id}:
//     the SHA-256 of the installed marker, "none" without a readable one)
//   "patch base file {rel} is missing or differs from the base build; ..."
//   "patch file {rel} does not match the new build; ..."
//   "malformed patch: {why}; ..."
// A fault of this machine while rebuilding (a full disk, a failing read) is
// no refusal and asks for no full package, which would need more room still:
//   "rebuild {rel}: write to {staging_dir} on volume {volume}: {error}"
//   "rebuild {rel}: read its delta in {staging_dir} on volume {volume}: ..."
//   "rebuild {rel}: read {source} in {install_dir} on volume {volume}: ..."
#pragma once

#include <string>
#include <vector>

#include "base/log.h"
#include "package/marker_format.h"
#include "platform/platform.h"

namespace bm {

// Whether the staging directory holds a patch: its description at the fixed
// place. Only asked once the staging directory holds no full build.
bool is_staged_patch(Platform& os, const Path& staging_dir);

struct PreparedPatch {
  Path root;            // the files to install, the new marker among them
  Sha256Digest base{};  // the base build's id
  // The base build's files that the new build drops, for the clean-up.
  std::vector<std::string> dropped;
  // The new build's files that stay as the base has them: the new build's
  // besides those in root, so that the clean-up never takes one for stale.
  std::vector<std::string> unchanged;
};

// Checks the patch against install_dir's base build and rebuilds every
// delta into the patch's files, each checked against the new marker, as is
// every file shipped whole. Reads install_dir and changes nothing there.
// Logs "  patch:       base {id} OK ({r} rebuilt, {w} whole, {u} unchanged)".
Result<PreparedPatch> prepare_patch(Platform& os, Log* log, const Path& staging_dir,
                                    const Path& install_dir, const Path& exe_path);

// The base build still stands in install_dir: its marker is still there,
// byte for byte. Asked again once the game has exited, right before the
// apply.
Status check_patch_base(Platform& os, const Path& install_dir, const PreparedPatch& patch);

}  // namespace bm
