#include "driver/run.h"

#include "crypto/crypto.h"
#include "driver/cleanup.h"
#include "driver/command_line.h"
#include "driver/update_log.h"
#include "install/extract_and_apply.h"
#include "install/install_lock.h"
#include "install/recovery.h"
#include "install/set_aside.h"
#include "install/update_record.h"
#include "staging/extract.h"
#include "staging/staging_dir.h"
#include "verify/digest.h"
#include "verify/signature.h"

namespace bm {

namespace {

// "--recover {install_dir}": the recovery of an interrupted update without a
// package, for when the game itself no longer starts. It only ever acts on
// the record in install_dir, never relaunches anything, and a game that is
// still running makes it fail before it changes a locked file.
Status run_recovery(Platform& os, Log* log, const Path& install_dir) {
  log_line(log, "  install_dir: " + install_dir.text());
  // An update may be waiting for the game right now, with its record in
  // place: that record is its own, not an interrupted one.
  Result<InstallLock> lock = lock_installation(os, install_dir, /*create=*/false);
  if (!lock.ok()) return lock.error_value();
  const bool found = os.query(install_dir.join(kUpdateRecordName)) != FileKind::kNone;
  // Also clears a record that a run stopped while writing, before it changed
  // anything.
  Status recovered = recover_interrupted_update(os, log, install_dir);
  if (recovered.ok() && !found) log_line(log, "  recover:     no interrupted update");
  // The killed run's staging directory would otherwise stay until the next
  // update.
  if (recovered.ok()) remove_killed_runs_staging(os, log);
  return recovered;
}

// "--set-aside {install_dir}": the support desk's way out of a record that
// recovery cannot act on. Under the lock, like every run that changes
// install_dir.
Status run_set_aside(Platform& os, Log* log, const Path& install_dir) {
  log_line(log, "  install_dir: " + install_dir.text());
  Result<InstallLock> lock = lock_installation(os, install_dir, /*create=*/false);
  if (!lock.ok()) return lock.error_value();
  return set_aside_interrupted_update(os, log, install_dir);
}

// Everything up to the end of the extract-and-apply step, and the
// relaunch. The staging directory is removed whatever that step gives.
Status run_steps(Platform& os, Log* log) {
  Result<std::vector<std::string>> elements = os.arguments();
  if (!elements.ok()) return elements.error_value();
  if (elements.value().size() == 3 && elements.value()[1] == kRecoverOption) {
    return run_recovery(os, log, Path(elements.value()[2]));
  }
  if (elements.value().size() == 3 && elements.value()[1] == kSetAsideOption) {
    return run_set_aside(os, log, Path(elements.value()[2]));
  }
  Result<UpdateArgs> prepared = prepare_arguments(elements.value());
  if (!prepared.ok()) return prepared.error_value();
  const UpdateArgs& args = prepared.value();
  log_arguments(log, args);

  Status step =
      verify_manifest_signature(log, args.version, args.filename, args.sha256, args.signature_hex);
  if (!step.ok()) return step;
  // Held open until the extraction is done, so that what gets extracted is
  // the file whose digest was checked.
  Result<VerifiedArchive> archive = open_verified_archive(os, log, args.archive_path, args.sha256);
  if (!archive.ok()) return archive.error_value();

  Result<Path> staging = create_staging_dir(os, log);
  if (!staging.ok()) return staging.error_value();
  // Extracted through the file whose digest was checked, which closes it;
  // then installed.
  Status applied =
      extract_verified_archive(os, log, archive.value(), staging.value(), args.install_dir);
  if (applied.ok()) {
    applied = apply_staged_package(os, log, staging.value(), args.install_dir, args.exe_path);
  }
  remove_staging_dir(os, staging.value());
  if (!applied.ok()) return applied;

  remove_archive(os, log, args.archive_path);
  return relaunch_game(os, log, args.exe_path);
}

}  // namespace

int run_updater(Platform& os) {
  use_crypto_without_system_settings();
  std::unique_ptr<Log> log = open_update_log(os);
  log_line(log.get(), "[updater start]");
  Status outcome = run_steps(os, log.get());
  if (!outcome.ok()) {
    log_line(log.get(), "[updater failed] " + outcome.error());
    return 1;
  }
  log_line(log.get(), "[updater ok]");
  return 0;
}

}  // namespace bm
