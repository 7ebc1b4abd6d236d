// One run at a time per installation. Two runs acting on one install_dir (an
// update still waiting for the game and a support desk's --recover, or two
// updates started a moment apart) would each take the other's files for
// their own, and the folder would end as a mix of builds. Every run that may
// change install_dir holds its lock for its whole length, the exit wait
// included; the game never takes it, so it never stands in the game's way.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace bm {

// In install_dir while a run holds it; deleted when the run lets go (a killed
// run's file on POSIX stays until the next run takes and deletes it).
inline constexpr char kInstallLockName[] = ".brackmoss-lock";

class InstallLock {
 public:
  InstallLock() = default;
  explicit InstallLock(std::unique_ptr<File> handle) : handle_(std::move(handle)) {}
  bool held() const { return handle_ != nullptr; }
  void release() { handle_.reset(); }

 private:
  std::unique_ptr<File> handle_;
};

// Takes install_dir's lock. When install_dir does not exist and `create` is
// set (a first installation into a new folder), the folder is made first. A
// path that is not a folder, or cannot be made one, gets no lock: nothing can
// be changed in it, and the apply reports why. Fails, changing nothing, with
// "another run of the updater is working on {install_dir}; refusing" while
// another run holds the lock, or "lock {lock file}: {error}".
Result<InstallLock> lock_installation(Platform& os, const Path& install_dir, bool create);

// Whether a run of the updater is working on install_dir right now, for the
// game's side to tell a running update from an interrupted one:
//   kHeld   a live run holds the lock (an update, --recover or --set-aside);
//   kFree   no run holds it, but a lock file stands (a run killed on POSIX,
//           where the file outlives its holder; the next run takes it over);
//   kNoFile no run holds it and there is no lock file (also when install_dir
//           does not exist).
// It changes nothing on disk and holds the lock only for the moment of the
// look, so a run that starts in that very moment is refused as busy: call it
// to report, not in a loop. Fails with "lock {lock file}: {error}" when the
// system cannot tell (a link or a folder at the lock's name, say).
Result<LockState> probe_installation_lock(Platform& os, const Path& install_dir);

}  // namespace bm
