#include "install/extract_and_apply.h"

#include <string>
#include <utility>
#include <vector>

#include "install/apply.h"
#include "install/exe_wait.h"
#include "install/install_marker.h"
#include "install/recovery.h"
#include "install/staged_build.h"
#include "install/target_checks.h"
#include "install/update_record.h"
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
  // An update that an earlier run left half-done is settled first, once the
  // game has let go of its files.
  step = recover_interrupted_update(os, log, install_dir);
  if (!step.ok()) return step;
  return install_staged_build(os, log, root.value(), install_dir);
}

Status install_staged_build(Platform& os, Log* log, const Path& root, const Path& install_dir) {
  Result<std::vector<std::string>> staged = list_staged_build(os, root);
  if (!staged.ok()) return staged.error_value();
  for (const std::string& relative : staged.value()) {
    // The record must stay the updater's own, whatever a build ships.
    if (is_update_record_name(relative)) {
      return Error{"staged build ships " + relative +
                   ", a name the updater keeps for itself; refusing to apply"};
    }
  }
  // Read before the first file of the installation changes.
  MarkerEntries marker = read_install_marker(os, log, install_dir);
  const std::size_t count = staged.value().size();
  InstallTransaction transaction(os, log, root, install_dir, std::move(staged.value()));
  Status step = transaction.begin(std::move(marker));
  if (!step.ok()) return step;
  step = transaction.apply();
  if (!step.ok()) return step;
  log_line(log, "  write:       OK (" + std::to_string(count) + " files)");
  step = transaction.commit();
  if (!step.ok()) return step;
  transaction.finish();
  return success();
}

}  // namespace bm
