// Links in the staged build and in the installation, which only the POSIX
// build can create without privileges.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "install/extract_and_apply.h"
#include "install/staged_build.h"
#include "support/test_util.h"

namespace bm {
namespace {

void make_link(const std::string& target, const Path& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.text().c_str()), 0) << link.text();
}

// Links are neither listed nor followed, whether they point at a file or at
// a directory full of files.
TEST(ApplyPosixTest, LinksInTheStagedBuildAreIgnored) {
  test::TempDir stage;
  test::TempDir elsewhere;
  test::write_file(stage / "game.exe", "v2");
  test::write_file(elsewhere / "secret/key", "k");
  make_link(elsewhere.path().text(), stage / "dirlink");
  make_link((elsewhere / "secret/key").text(), stage / "filelink");
  Result<std::vector<std::string>> files = list_staged_build(test::real_os(), stage.path());
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_EQ(files.value(), std::vector<std::string>{"game.exe"});
}

// The marker reaches the file just installed at dir/x.dll through a linked
// directory: the file system, not the spelling, decides that it stays.
TEST(ApplyPosixTest, StaleEntryReachingAnInstalledFileThroughALinkIsKept) {
  test::TempDir tmp;
  const Path stage = tmp / "stage";
  const Path install = tmp / "install";
  test::write_file(stage.join("dir/x.dll"), "v2");
  test::write_file(install.join("dir/x.dll"), "v1");
  test::write_file(install.join("old/y.dll"), "v1");
  test::write_file(install.join(".brackmoss-install"),
                   "brackmoss-install 1\nlinkdir/x.dll\nlinkold/y.dll\n");
  make_link("dir", install.join("linkdir"));
  make_link("old", install.join("linkold"));
  test::MemoryLog log;
  ASSERT_TRUE(install_staged_build(test::real_os(), log.get(), stage, install).ok());
  EXPECT_EQ(test::read_file(install.join("dir/x.dll")), "v2");
  EXPECT_FALSE(test::file_exists(install.join("old/y.dll")));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"  marker:      found (2 files)",
                                                   "  write:       OK (1 files)",
                                                   "  removed stale: linkold/y.dll"}));
}

// A link at a target, live or dangling, to a file or a folder, is never
// written through nor moved: the file fails and the update rolls back, and
// nothing outside the installation changes.
TEST(ApplyPosixTest, LinkAtATargetFailsTheUpdate) {
  for (const char* points_to : {"missing.dll", "real.dll", "folder"}) {
    SCOPED_TRACE(points_to);
    test::TempDir tmp;
    const Path stage = tmp / "stage";
    const Path install = tmp / "install";
    test::write_file(stage.join("a.dll"), "new a");
    test::write_file(stage.join("b.dll"), "new b");
    test::write_file(install.join("a.dll"), "old a");
    test::write_file(tmp.path().join("real.dll"), "outside");
    test::write_file(tmp.path().join("folder/inner"), "outside");
    make_link((tmp / points_to).text(), install.join("b.dll"));
    const auto outside_before = test::tree_contents(tmp.path());
    test::MemoryLog log;
    Status applied = install_staged_build(test::real_os(), log.get(), stage, install);
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error(),
              "update failed on b.dll; rolled back: " + install.join("b.dll").text() +
                  " is a link; refusing to write through it");
    EXPECT_EQ(test::tree_contents(tmp.path()), outside_before);
    EXPECT_EQ(test::real_os().entry_kind(install.join("b.dll")), EntryKind::kLink);
    EXPECT_FALSE(test::file_exists(tmp / "missing.dll"));
  }
}

}  // namespace
}  // namespace bm
