#include "staging/staging_dir.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path_rules.h"

namespace bm {

namespace {

constexpr std::string_view kStagingPrefix = "brackmoss-update-";

// The process id in a staging directory's name, written as this program
// writes it (decimal, no leading zeros); none for any other name.
std::optional<std::uint32_t> staging_pid(std::string_view name) {
  if (name.substr(0, kStagingPrefix.size()) != kStagingPrefix) return std::nullopt;
  const std::string_view digits = name.substr(kStagingPrefix.size());
  if (digits.empty() || digits.size() > 10 || (digits[0] == '0' && digits.size() > 1)) {
    return std::nullopt;
  }
  std::uint64_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (pid > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

Error already_exists(const Path& staging) {
  return Error{"staging dir " + staging.text() + " already exists; refusing to reuse it"};
}

}  // namespace

void remove_leftover_staging_dirs(Platform& os, Log* log, const Path& temp) {
  // A temporary directory that does not exist yet (or is no directory, which
  // the staging directory's creation reports) holds no leftovers.
  if (os.query(temp) != FileKind::kDirectory) return;
  Result<std::vector<DirEntry>> entries = os.list_directory(temp);
  if (!entries.ok()) {
    if (entries.error_kind() != ErrorKind::kNotFound) {
      log_line(log, "  leftover staging remove non-fatal " + temp.text() + ": " + entries.error());
    }
    return;
  }
  const std::uint32_t own = os.process_id();
  for (const DirEntry& e : entries.value()) {
    if (e.kind != EntryKind::kDirectory) continue;  // never a link or a file
    const std::optional<std::uint32_t> pid = staging_pid(e.name);
    if (!pid || *pid == own || os.process_exists(*pid)) continue;
    const Path leftover = temp.join(e.name);
    Status removed = os.remove_tree(leftover);
    // Not found: another run removed it first.
    if (!removed.ok() && removed.error_kind() != ErrorKind::kNotFound) {
      log_line(log,
               "  leftover staging remove non-fatal " + leftover.text() + ": " + removed.error());
    }
  }
}

Result<Path> create_staging_dir(Platform& os, Log* log) {
  Result<Path> temp = os.temp_dir();
  if (!temp.ok()) return with_context("no temporary directory: ", temp.error_value());
  const Path staging =
      temp.value().join(std::string(kStagingPrefix) + std::to_string(os.process_id()));
  // Killed runs leave their directories behind; free the space before this
  // run extracts a build of its own.
  remove_leftover_staging_dirs(os, log, temp.value());

  // A directory left by an earlier run with the same process id is not ours:
  // it stays exactly as found.
  if (os.query(staging) != FileKind::kNone) return already_exists(staging);

  if (std::optional<Path> parent = parent_path(staging); parent && !parent->empty()) {
    Status made = os.create_directories(*parent);
    // "Already exists" here means a file where the temporary directory should
    // be: that file stands above the staging directory, so the creation below
    // reports what the system says for that ("not a directory", "path not
    // found").
    if (!made.ok() && made.error_kind() != ErrorKind::kAlreadyExists)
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
