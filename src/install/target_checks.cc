/*
 * Refuses an executable path whose parent folder is not install_dir, comparing the path texts by
 * component; a path without a parent is refused too.
 */
#include "install/target_checks.h"

#include <optional>

#include "base/path_rules.h"

namespace bm {

Status check_exe_placement(const Path& exe_path, const Path& install_dir) {
  const std::optional<Path> parent = parent_path(exe_path);
  if (!parent || !path_components_equal(parent->text(), install_dir.text())) {
    return Error{"exe_path " + exe_path.text() + " is not directly inside install_dir " +
                 install_dir.text() + "; refusing"};
  }
  return success();
}

}  // namespace bm
