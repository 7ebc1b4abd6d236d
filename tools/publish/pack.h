// `brackmoss-publish pack`: turns a game build directory into an update
// archive that the updater installs: the build under the top folder
// "Brackmoss", with the install marker at its top level listing every shipped
// file (the marker itself included, so the build keeps owning it).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "publish/zip_writer.h"

namespace bm::publish {

inline constexpr int kDefaultLevel = 6;

struct PackOptions {
  Path build_dir;
  Path archive;
  std::optional<std::string> exe;  // a file name at the build's top level
  int level = kDefaultLevel;
  ZipLimits limits;
};

struct PackProgress {
  std::size_t files_done = 0;
  std::size_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};
using PackProgressFn = std::function<void(const PackProgress&)>;

// Checks the build and writes the archive. A build the updater could not
// install faithfully is refused before anything is written, with one line per
// offending file. The archive appears under its name only when complete: it
// is written beside it as "{archive}.partial", which a failure deletes.
// Gives the archive's size.
Result<std::uint64_t> pack_build(Platform& os, const PackOptions& options,
                                 const PackProgressFn& progress = nullptr);

// `pack BUILD_DIR -o ARCHIVE [--exe NAME] [--level 0-9]`. Exit code 0 on
// success, 1 on a failure or refusal, 2 on a usage error; errors go to `err`.
// Progress goes to `err` only when it is the process's stderr on a terminal,
// so scripts and logs stay quiet.
int pack_command(Platform& os, const std::vector<std::string>& args, std::ostream& out,
                 std::ostream& err);

}  // namespace bm::publish
