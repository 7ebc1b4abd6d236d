/*
 * Maps the platform's lock on one fixed file name in install_dir to a lock that lasts as long as
 * the returned object, or only reports its state.
 */
#include "install/install_lock.h"

namespace bm {

Result<InstallLock> lock_installation(Platform& os, const Path& install_dir, bool create) {
  FileKind kind = os.query(install_dir);
  if (kind == FileKind::kNone && create && os.create_directories(install_dir).ok()) {
    // Skipped when the creation fails: kind then stays kNone and the next check returns the empty
    // lock.
    kind = os.query(install_dir);
  }
  // An empty lock is still a success, so ok() alone does not prove the lock is held; held() does.
  if (kind != FileKind::kDirectory) return InstallLock();
  const Path path = install_dir.join(kInstallLockName);
  Result<std::unique_ptr<File>> handle = os.lock_file(path);
  if (handle.ok()) return InstallLock(std::move(handle.value()));
  if (handle.error_kind() == ErrorKind::kBusy) {
    return Error{"another run of the updater is working on " + install_dir.text() + "; refusing"};
  }
  return with_context("lock " + path.text() + ": ", handle.error_value());
}

Result<LockState> probe_installation_lock(Platform& os, const Path& install_dir) {
  const Path path = install_dir.join(kInstallLockName);
  Result<LockState> state = os.probe_lock(path);
  if (!state.ok()) return with_context("lock " + path.text() + ": ", state.error_value());
  return state;
}

}  // namespace bm
