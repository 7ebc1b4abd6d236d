// What a game build directory holds, and every reason why the updater could
// not install it faithfully on Windows. A packer must refuse such a build
// before it writes anything: once an archive ships, the players' machines
// decide what each name becomes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "platform/platform.h"

namespace bm::publish {

struct BuildFile {
  std::string relative;  // "/"-separated, below the build directory
  bool executable = false;
  std::uint64_t size = 0;  // at listing time, for progress only
  // What pack's first read of the file found, checked again as it is packed.
  std::optional<Sha256Digest> sha256 = std::nullopt;
};

struct BuildListing {
  std::vector<BuildFile> files;          // regular files
  std::vector<std::string> directories;  // every directory below the root
  std::vector<std::string> links;        // symbolic links (never followed)
  std::vector<std::string> specials;     // fifos, sockets, devices
};

// Lists the build below `root`, recursively, without following links. A name
// holding "\" is listed but not descended into (the platform layer would take
// it for a separator). Fails with "list {directory}: {error}".
Result<BuildListing> list_build(Platform& os, const Path& root);

// One line per problem, in a fixed order (empty when the build can be
// packed): links, special files, the updater's own names at the top level
// (its lock, its record, its set-aside folders: package/reserved_names.h),
// names Windows refuses, names that differ only in letter case (the marker's
// name included), names the install marker cannot list, a marker already in
// the build, and a missing executable `exe` (a file name at the top level)
// when one is asked for.
struct BuildProblems {
  std::vector<std::string> lines;
  // The executable asked for is missing: the last line says so, for a
  // caller to add a guess or to say it its own way.
  bool executable_missing = false;
};
BuildProblems build_problems(const BuildListing& build, const std::optional<std::string>& exe);

}  // namespace bm::publish
