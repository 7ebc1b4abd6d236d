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
// such file and nothing happens either.
TEST_F(StaleFilesTest, EntryInOtherLetterCaseNeverDeletesAnInstalledFile) {
  marker("GAME.DLL\nData/X.PAK\n");
  installed({{"game.dll", "v1"}, {"data/x.pak", "v1"}});
  stage({{"game.dll", "v2"}, {"data/x.pak", "v2"}});
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(installation(),
            (Tree{{".brackmoss-install", "brackmoss-install 1\nGAME.DLL\nData/X.PAK\n"},
                  {"data/x.pak", "v2"},
                  {"game.dll", "v2"}}));
  EXPECT_EQ(log_.lines().back(), "  write:       OK (2 files)");
}

}  // namespace
}  // namespace bm
