#include "install/extract_and_apply.h"

#include "install/apply.h"
#include "install/recovery.h"
#include "install/target_checks.h"
#include "staging/extract.h"

namespace bm {

Status extract_and_apply(Platform& os, Log* log, const Path& archive_path, const Path& staging_dir,
                         const Path& install_dir, const Path& exe_path) {
  Status step = extract_archive(os, log, archive_path, staging_dir);
  if (!step.ok()) return step;
  // Nothing in the installation changes until the build is known to be
  // complete, its exe belongs to install_dir and the game has let go of it.
  Result<Path> root = locate_staged_root(os, staging_dir, exe_path);
  if (!root.ok()) return root.error_value();
  step = check_exe_placement(exe_path, install_dir);
  if (!step.ok()) return step;
  step = wait_for_exe_release(os, log, exe_path);
  if (!step.ok()) return step;
  // An update that an earlier run left half-done is settled first, once the
  // game has let go of its files.
  step = recover_interrupted_update(os, log, install_dir);
  if (!step.ok()) return step;
  return install_staged_build(os, log, root.value(), install_dir);
}

}  // namespace bm
