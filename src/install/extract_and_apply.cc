#include "install/extract_and_apply.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/path_rules.h"
#include "base/text.h"
#include "install/apply.h"
#include "install/exe_wait.h"
#include "install/install_lock.h"
#include "install/install_marker.h"
#include "install/patch_build.h"
#include "install/recovery.h"
#include "install/set_aside.h"
#include "install/staged_build.h"
#include "install/target_checks.h"
#include "install/update_record.h"
#include "package/reserved_names.h"

namespace bm {

namespace {

// The record and the lock must stay the updater's own, whatever a build
// ships; and every name must be one the record can hold and read back, or a
// crash would leave a record that no run can act on.
Status check_staged_names(const std::vector<std::string>& staged) {
  for (const std::string& relative : staged) {
    if (is_reserved_name(relative)) {
      return Error{"staged build ships " + relative +
                   ", a name the updater keeps for itself; refusing to apply"};
    }
    if (!is_recordable_name(relative)) {
      return Error{"staged build ships " + relative +
                   ", a name that is not a plain relative path; refusing to apply"};
    }
  }
  return success();
}

// Where `p` lies below install_dir, as a relative name; none when it does
// not, or the folders cannot be told. Found by the folders' identities, so
// that any spelling of either path (relative, another letter case, a
// junction on the way) is seen through.
std::optional<std::string> relative_below(Platform& os, const Path& install_dir, const Path& p) {
  Result<FileId> top = os.file_id(install_dir);
  if (!top.ok()) return std::nullopt;
  std::string relative;
  Path at = p;
  // Deep enough for any folder a game keeps its updater in.
  for (int depth = 0; depth < 32; ++depth) {
    std::optional<std::string> leaf = leaf_name(at);
    std::optional<Path> up = parent_path(at);
    if (!leaf || !up || up->empty()) return std::nullopt;
    relative = relative.empty() ? *leaf : *leaf + "/" + relative;
    Result<FileId> id = os.file_id(*up);
    if (id.ok() && id.value() == top.value()) return relative;
    at = *up;
  }
  return std::nullopt;
}

// Whether the installed marker lists `relative`, in any letter case.
bool marker_lists(Platform& os, const Path& install_dir, const std::string& relative) {
  Result<std::string> bytes = read_whole_file(os, install_dir.join(kInstallMarkerName));
  if (!bytes.ok()) return false;
  const MarkerEntries entries = parse_install_marker(bytes.value());
  if (!entries) return false;
  const std::string wanted = normal_text(Path(relative));
  return std::any_of(entries->begin(), entries->end(), [&](const std::string& entry) {
    return equal_ignoring_ascii_case(normal_text(Path(entry)), wanted);
  });
}

// The transaction from its record to its clean-up; `previous` is the
// previous build's marker, `unstaged` the new build's files the update leaves
// as they are.
Status run_transaction(Platform& os, Log* log, const Path& install_dir,
                       InstallTransaction& transaction, std::size_t count, MarkerEntries previous,
                       const std::vector<std::string>& unstaged) {
  Status step = transaction.begin(std::move(previous));
  if (!step.ok()) return step;
  step = transaction.apply();
  if (!step.ok()) return step;
  log_line(log, "  write:       OK (" + std::to_string(count) + " files)");
  step = transaction.commit();
  if (!step.ok()) return step;
  transaction.finish(unstaged);
  // The one backup that finish cannot delete on Windows: this process's own
  // image, when the build replaced it.
  remove_old_updater_image(os, log, install_dir);
  return success();
}

// The patch's way through the same steps: everything is rebuilt and checked
// in the staging directory before the wait, the base is checked once more
// after it, and only the changed files go through the transaction. The
// base's files that the new build drops are its stale files.
Status apply_patch(Platform& os, Log* log, const Path& staging_dir, const Path& install_dir,
                   const Path& exe_path) {
  Status step = check_exe_placement(exe_path, install_dir);
  if (!step.ok()) return step;
  // Held from before the base is read until the end: no other run may change
  // the files this run checks and builds on.
  Result<InstallLock> lock = lock_installation(os, install_dir, /*create=*/false);
  if (!lock.ok()) return lock.error_value();
  // The base is only known once an interrupted update is settled, and
  // settling it needs the game gone: then the wait comes first.
  const auto settle = [&]() -> Status {
    Status waited = wait_for_exe_release(os, log, exe_path);
    if (!waited.ok()) return waited;
    Status recovered = recover_interrupted_update(os, log, install_dir);
    if (recovered.ok()) remove_old_updater_image(os, log, install_dir);
    return recovered;
  };
  const bool settled_first = os.query(install_dir.join(kUpdateRecordName)) != FileKind::kNone;
  if (settled_first) {
    step = settle();
    if (!step.ok()) return step;
  }
  Result<PreparedPatch> patch = prepare_patch(os, log, staging_dir, install_dir, exe_path);
  if (!patch.ok()) return patch.error_value();
  if (!settled_first) {
    step = settle();
    if (!step.ok()) return step;
  }
  // Checked again right before the apply: the game or the player may have
  // changed a file meanwhile.
  step = check_patch_base(os, install_dir, patch.value());
  if (!step.ok()) return step;
  Result<std::vector<std::string>> staged = list_staged_build(os, patch.value().root);
  if (!staged.ok()) return staged.error_value();
  step = check_staged_names(staged.value());
  if (!step.ok()) return step;
  const std::size_t count = staged.value().size();
  InstallTransaction transaction(os, log, patch.value().root, install_dir,
                                 std::move(staged.value()));
  return run_transaction(os, log, install_dir, transaction, count, std::move(patch.value().dropped),
                         patch.value().unchanged);
}

}  // namespace

Status apply_staged_package(Platform& os, Log* log, const Path& staging_dir,
                            const Path& install_dir, const Path& exe_path) {
  // Nothing in the installation changes until the build is known to be
  // complete, its exe belongs to install_dir and the game has let go of it.
  Result<Path> root = locate_staged_root(os, staging_dir, exe_path);
  if (!root.ok()) {
    // A package with a full build is never taken for a patch.
    if (is_staged_patch(os, staging_dir)) {
      return apply_patch(os, log, staging_dir, install_dir, exe_path);
    }
    return root.error_value();
  }
  Status step = check_exe_placement(exe_path, install_dir);
  if (!step.ok()) return step;
  Result<InstallLock> lock = lock_installation(os, install_dir, /*create=*/true);
  if (!lock.ok()) return lock.error_value();
  step = wait_for_exe_release(os, log, exe_path);
  if (!step.ok()) return step;
  // An update that an earlier run left half-done is settled first, once the
  // game has let go of its files.
  step = recover_interrupted_update(os, log, install_dir);
  if (!step.ok()) return step;
  remove_old_updater_image(os, log, install_dir);
  return install_staged_build(os, log, root.value(), install_dir);
}

void remove_old_updater_image(Platform& os, Log* log, const Path& install_dir) {
  Result<std::vector<std::string>> arguments = os.arguments();
  if (!arguments.ok() || arguments.value().empty() || arguments.value().front().empty()) return;
  const Path backup(arguments.value().front() + kBackupSuffix);
  if (os.entry_kind(backup) != EntryKind::kFile) return;
  // An interrupted update's backups are recovery's; a file the build ships
  // under that name, or one outside the installation, is not the updater's
  // to delete.
  if (os.query(install_dir.join(kUpdateRecordName)) != FileKind::kNone) return;
  const std::optional<std::string> relative = relative_below(os, install_dir, backup);
  if (!relative || marker_lists(os, install_dir, *relative)) return;
  Status removed = os.delete_file(backup);
  if (removed.ok()) {
    log_line(log, "  removed old updater: " + backup.text());
  } else {
    log_line(log,
             "  old updater " + backup.text() + " stays until the next run: " + removed.error());
  }
}

Status install_staged_build(Platform& os, Log* log, const Path& root, const Path& install_dir) {
  Result<std::vector<std::string>> staged = list_staged_build(os, root);
  if (!staged.ok()) return staged.error_value();
  Status step = check_staged_names(staged.value());
  if (!step.ok()) return step;
  const std::size_t count = staged.value().size();
  InstallTransaction transaction(os, log, root, install_dir, std::move(staged.value()));
  // Read before the first file of the installation changes.
  MarkerEntries marker = transaction.read_previous_marker();
  return run_transaction(os, log, install_dir, transaction, count, std::move(marker), {});
}

}  // namespace bm
