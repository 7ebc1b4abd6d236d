#include "staging/staging_dir.h"

#include <string>

#include "base/path_rules.h"

namespace bm {

namespace {

Error already_exists(const Path& staging) {
  return Error{"staging dir " + staging.text() + " already exists; refusing to reuse it"};
}

}  // namespace

Result<Path> create_staging_dir(Platform& os, Log* log) {
  Result<Path> temp = os.temp_dir();
  if (!temp.ok()) return with_context("no temporary directory: ", temp.error_value());
  const Path staging = temp.value().join("brackmoss-update-" + std::to_string(os.process_id()));

  // A directory left by an earlier run with the same process id is not ours:
  // it stays exactly as found.
  if (os.query(staging) != FileKind::kNone) return already_exists(staging);

  if (std::optional<Path> parent = parent_path(staging); parent && !parent->empty()) {
    Status made = os.create_directories(*parent);
    if (!made.ok())
      return with_context("create staging " + staging.text() + ": ", made.error_value());
  }
  // Whoever creates the directory decides what gets extracted and installed,
  // so this run must create it itself: one that appears after the presence
  // test is refused like one that was there before.
  Status made = os.create_directory_exclusive(staging);
  if (!made.ok()) {
    // A dangling link also gives "already exists", though nobody made a
    // directory there; report it as the failed creation it is.
    if (made.error_kind() == ErrorKind::kAlreadyExists && os.query(staging) != FileKind::kNone) {
      return already_exists(staging);
    }
    return with_context("create staging " + staging.text() + ": ", made.error_value());
  }
  log_line(log, "  staging:     " + staging.text());
  return staging;
}

}  // namespace bm
