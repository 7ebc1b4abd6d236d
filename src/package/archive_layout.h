// Where a build lies in an update archive. The publisher packs it so and the
// updater looks for it so; this is the one place that says where.
#pragma once

#include <string>
#include <string_view>

namespace bm {

// An archive may carry the build inside this top folder or at its top level;
// the publisher always packs it inside.
inline constexpr char kTopFolder[] = "Brackmoss";

// The entry name, "/" separated, of the build's file `relative` in a package
// packed inside the top folder.
inline std::string build_entry(std::string_view relative) {
  return std::string(kTopFolder) + "/" + std::string(relative);
}

// Where the updater takes the build from: the top folder when it holds the
// executable as a file, else the top level when that does; the folder wins
// when both would. None: the package holds no full build.
enum class StagedRoot { kInTopFolder, kAtTopLevel, kNone };
inline StagedRoot choose_staged_root(bool exe_in_top_folder, bool exe_at_top_level) {
  if (exe_in_top_folder) return StagedRoot::kInTopFolder;
  return exe_at_top_level ? StagedRoot::kAtTopLevel : StagedRoot::kNone;
}

}  // namespace bm
