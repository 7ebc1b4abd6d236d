#include "install/target_checks.h"

#include <optional>
#include <string>

#include "platform/path_rules.h"

namespace bm {

Result<Path> locate_staged_root(Platform& os, const Path& staging_dir, const Path& exe_path) {
  const std::optional<std::string> exe_name = leaf_name(exe_path);
  if (!exe_name) return Error{"exe_path has no leaf name: " + exe_path.text()};
  // The folder wins when both it and the top level would qualify.
  const Path folder = staging_dir.join(kStagedBuildFolder);
  if (is_regular_file(os, folder.join(*exe_name))) return folder;
  if (is_regular_file(os, staging_dir.join(*exe_name))) return staging_dir;
  return Error{"staged build is missing " + *exe_name + "; refusing to apply"};
}

Status check_exe_placement(const Path& exe_path, const Path& install_dir) {
  const std::optional<Path> parent = parent_path(exe_path);
  if (!parent || !path_components_equal(parent->text(), install_dir.text())) {
    return Error{"exe_path " + exe_path.text() + " is not directly inside install_dir " +
                 install_dir.text() + "; refusing"};
  }
  return success();
}

Status wait_for_exe_release(Platform& os, Log* log, const Path& exe_path) {
  log_line(log, "  waiting for the game to exit...");
  const std::uint64_t deadline = os.now_ms() + std::uint64_t{kWaitLimitSeconds} * 1000u;
  for (;;) {
    // Opening the exe for writing is our "game still running" test: Windows
    // refuses it while any process runs from that file. A missing exe (a
    // first install) has nothing to wait for.
    Status probe = os.probe_write(exe_path);
    if (probe.ok() || probe.error_kind() == ErrorKind::kNotFound) return success();
    // The deadline is looked at only after a failed probe, and the sleep is
    // never shortened, so the last probe falls at or just after the limit.
    if (os.now_ms() >= deadline) {
      return Error{exe_path.text() + " still locked after " + std::to_string(kWaitLimitSeconds) +
                   "s: " + probe.error()};
    }
    os.sleep_ms(kProbeIntervalMs);
  }
}

}  // namespace bm
