#include "install/extract_and_apply.h"

#include <string>
#include <vector>

#include "install/apply.h"
#include "install/exe_wait.h"
#include "install/install_marker.h"
#include "install/staged_build.h"
#include "install/stale_files.h"
#include "install/target_checks.h"
#include "staging/extract.h"

namespace bm {

Status extract_and_apply(Platform& os, Log* log, VerifiedArchive& archive, const Path& staging_dir,
                         const Path& install_dir, const Path& exe_path) {
  Status step = extract_verified_archive(os, log, archive, staging_dir);
  if (!step.ok()) return step;
  // Nothing in the installation changes until the build is known to be
  // complete, its exe belongs to install_dir and the game has let go of it.
  Result<Path> root = locate_staged_root(os, staging_dir, exe_path);
  if (!root.ok()) return root.error_value();
  step = check_exe_placement(exe_path, install_dir);
  if (!step.ok()) return step;
  step = wait_for_exe_release(os, log, exe_path);
  if (!step.ok()) return step;
  return install_staged_build(os, log, root.value(), install_dir);
}

Status install_staged_build(Platform& os, Log* log, const Path& root, const Path& install_dir) {
  Result<std::vector<std::string>> staged = list_staged_build(os, root);
  if (!staged.ok()) return staged.error_value();
  // Read before the first file of the installation changes.
  const MarkerEntries marker = read_install_marker(os, log, install_dir);
  Result<Journal> journal = apply_staged_build(os, log, root, install_dir, staged.value());
  if (!journal.ok()) return journal.error_value();
  log_line(log, "  write:       OK (" + std::to_string(staged.value().size()) + " files)");
  delete_backups(os, journal.value());
  if (marker) remove_stale_files(os, log, install_dir, *marker, staged.value());
  return success();
}

}  // namespace bm
