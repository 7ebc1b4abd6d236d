// `brackmoss-publish pack`: turns a game build directory into an update
// archive that the updater installs: the build under the top folder
// "Brackmoss", with the install marker at its top level listing every shipped
// file (the marker itself included, so the build keeps owning it).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "platform/platform.h"
#include "publish/plan.h"

namespace bm::publish {

// Checks the build and writes the archive. A build the updater could not
// install faithfully is refused before anything is written, with one line per
// offending file. The archive itself, when it lies inside the build, is never
// packed (nor its ".partial" file). The archive appears under its name only
// when complete: it is written beside it as "{archive}.partial", which a
// failure deletes. Gives the archive's size.
Result<std::uint64_t> pack_build(Platform& os, const PackOptions& options,
                                 const PackProgressFn& progress = nullptr);

// The progress line of a stage `stage_ms` after it began: files and bytes
// done, the rate, and the time left at that rate.
std::string progress_line(const PackProgress& p, std::uint64_t stage_ms);

// Exit code 0 on success, 1 on a failure or refusal; errors go to `err`. A
// progress line goes to `err` only when it is the process's stderr on a
// terminal, and a one-line summary after it; --quiet drops both.
int pack_command(Platform& os, const PackOptions& options, std::ostream& out, std::ostream& err);

}  // namespace bm::publish
