/*
 * Checks which pairs of executable path and install folder check_exe_placement accepts, given
 * nothing but the two paths, and the exact refusal message for the others.
 */
#include "install/target_checks.h"

#include <gtest/gtest.h>

#include <string>

namespace bm {
namespace {

// Separator style, doubled or trailing separators, an inner "." and the drive letter's case do not
// matter; folder names compare with case, and ".." is not resolved, so C:\Games\X\..\X is refused
// for C:\Games\X.
TEST(CheckExePlacement, ParentMustEqualInstallDir) {
  const struct {
    const char* exe_path;
    const char* install_dir;
    bool accepted;
  } kCases[] = {
      {"C:\\Games\\X\\game.exe", "C:\\Games\\X", true},
      {"c:/Games/X/game.exe", "C:\\Games\\X\\", true},
      {"C:\\Games\\.\\X\\\\game.exe", "C:/Games/X", true},
      {"game.exe", "", true},
      {"C:\\Games\\X\\bin\\game.exe", "C:\\Games\\X", false},
      {"C:\\Games\\X\\game.exe", "C:\\games\\x", false},
      {"C:\\Games\\X\\..\\X\\game.exe", "C:\\Games\\X", false},
      {"game.exe", ".", false},
      {"D:\\Games\\X\\game.exe", "C:\\Games\\X", false},
      {"/opt/x/game", "/opt/x", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.exe_path) + " in " + c.install_dir);
    Status s = check_exe_placement(Path(c.exe_path), Path(c.install_dir));
    if (c.accepted) {
      EXPECT_TRUE(s.ok()) << s.error();
    } else {
      EXPECT_EQ(s.error(), std::string("exe_path ") + c.exe_path +
                               " is not directly inside install_dir " + c.install_dir +
                               "; refusing");
    }
  }
}

}  // namespace
}  // namespace bm
