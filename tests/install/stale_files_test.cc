#include "install/stale_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "install/install_fixture.h"
#include "support/faulty_platform.h"
#include "support/test_util.h"

namespace bm {
namespace {

using test::FaultyPlatform;
using test::Op;

class StaleFilesTest : public ApplyTest {
 protected:
  void marker(const std::string& entries) {
    installed({{".brackmoss-install", "brackmoss-install 1\n" + entries}});
  }
  // data\x.pak on Linux, data/x.pak on Windows: the other spelling.
  static std::string foreign(std::string relative) {
    std::replace(relative.begin(), relative.end(), '/', kNativeSeparator == '/' ? '\\' : '/');
    return relative;
  }
};

// Only a file that the old build listed, the new one lacks and the disk has
// is deleted; directories, missing files and shipped files are skipped
// silently. A shipped file in the other separator is the same path by its
// components: the file system is never asked about that spelling, whose
// identity query would otherwise hide a comparison of raw text.
TEST_F(StaleFilesTest, OnlyFilesTheNewBuildDropsAreDeleted) {
  const std::string old_marker =
      "game.exe\nold.dll\ngone.dll\n" + foreign("data/x.pak") + "\nolddir\n.brackmoss-install\n";
  marker(old_marker);
  installed({{"game.exe", "v1"}, {"old.dll", "v1"}, {"data/x.pak", "v1"}, {"olddir/f", "keep"}});
  stage(
      {{"game.exe", "v2"}, {"data/x.pak", "v2"}, {".brackmoss-install", "brackmoss-install 1\n"}});
  FaultyPlatform os(test::real_os());
  os.fail_path(Op::kFileId, install_.join(foreign("data/x.pak")).text(), /*code=*/5);
  ASSERT_TRUE(install(os).ok());
  EXPECT_EQ(installation(), (Tree{{".brackmoss-install", "brackmoss-install 1\n"},
                                  {"data/x.pak", "v2"},
                                  {"game.exe", "v2"},
                                  {"olddir/f", "keep"}}));
  EXPECT_EQ(log_.lines(), (Lines{"  marker:      found (6 files)", "  write:       OK (3 files)",
                                 "  removed stale: old.dll"}));
}

TEST_F(StaleFilesTest, WithoutMarkerNothingIsDeleted) {
  installed({{"game.exe", "v1"}, {"old.dll", "v1"}});
  stage({{"game.exe", "v2"}});
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(installation(), (Tree{{"game.exe", "v2"}, {"old.dll", "v1"}}));
}

// A marker that lists itself goes when the new build ships none.
TEST_F(StaleFilesTest, MarkerListingItselfIsRemovedByABuildWithoutOne) {
  marker("game.exe\n.brackmoss-install\n");
  installed({{"game.exe", "v1"}});
  stage({{"game.exe", "v2"}});
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(installation(), (Tree{{"game.exe", "v2"}}));
  EXPECT_EQ(log_.lines().back(), "  removed stale: .brackmoss-install");
}

TEST_F(StaleFilesTest, FailuresAreLoggedAndTheUpdateSucceeds) {
  marker("a.dll\nb.dll\n");
  installed({{"a.dll", "v1"}, {"b.dll", "v1"}});
  stage({{"game.exe", "v2"}});
  FaultyPlatform os(test::real_os());
  os.fail_path(Op::kDeleteFile, target("a.dll"), /*code=*/32);
  os.fail_path(Op::kFileId, target("b.dll"), /*code=*/5);
  ASSERT_TRUE(install(os).ok());
  EXPECT_EQ(log_.lines(),
            (Lines{"  marker:      found (2 files)", "  write:       OK (1 files)",
                   "  stale remove non-fatal a.dll: " + test::injected_error(32).text,
                   "  stale remove non-fatal b.dll: " + test::injected_error(5).text}));
  EXPECT_EQ(installation(), (Tree{{".brackmoss-install", "brackmoss-install 1\na.dll\nb.dll\n"},
                                  {"a.dll", "v1"},
                                  {"b.dll", "v1"},
                                  {"game.exe", "v2"}}));
}

// On a volume that ignores case (Windows, Wine's drives) GAME.DLL is the
// game.dll just installed and must survive; where case matters there is no
// such file and nothing happens either. Run where case matters, on a disk
// seen as such a volume sees it, and in memory with Windows' rules: on the
// last two only the file system's own answer (the identity) tells the
// entry from a dropped file.
TEST_F(StaleFilesTest, EntryInOtherLetterCaseNeverDeletesAnInstalledFile) {
  enum class View { kAsIs, kIgnoringCase, kMemoryWindows };
  for (const View view : {View::kAsIs, View::kIgnoringCase, View::kMemoryWindows}) {
    SCOPED_TRACE(static_cast<int>(view));
    test::TestVolume volume(view == View::kMemoryWindows ? test::Volume::kMemoryWindows
                                                         : test::Volume::kDisk);
    Platform& fs = volume.os();
    const Path stage = volume / "stage";
    const Path install = volume / "install";
    test::write_file(fs, install.join(".brackmoss-install"),
                     "brackmoss-install 1\nGAME.DLL\nData/X.PAK\nold.dll\n");
    for (const auto& [name, content] :
         Tree{{"game.dll", "v1"}, {"data/x.pak", "v1"}, {"old.dll", "v1"}}) {
      test::write_file(fs, install.join(native(name)), content);
    }
    for (const auto& [name, content] : Tree{{"game.dll", "v2"}, {"data/x.pak", "v2"}}) {
      test::write_file(fs, stage.join(native(name)), content);
    }
    FaultyPlatform os(fs);
    if (view == View::kIgnoringCase) os.ignore_case_below(volume.root());
    test::MemoryLog log;
    ASSERT_TRUE(install_staged_build(os, log.get(), stage, install).ok());
    EXPECT_EQ(test::tree_contents(fs, install),
              (Tree{{".brackmoss-install", "brackmoss-install 1\nGAME.DLL\nData/X.PAK\nold.dll\n"},
                    {"data/x.pak", "v2"},
                    {"game.dll", "v2"}}));
    EXPECT_EQ(log.lines(), (Lines{"  marker:      found (3 files)", "  write:       OK (2 files)",
                                  "  removed stale: old.dll"}));
  }
}

}  // namespace
}  // namespace bm
