// Recovery and links: a link that the player made or planted at a target,
// or at a folder, is never followed to a file it must not touch.
#include <gtest/gtest.h>

#include "install/install_lock.h"
#include "install/interference_fixture.h"
#include "install/set_aside.h"
#include "install/stale_files.h"

namespace bm {
namespace {

using test::FaultyPlatform;
using test::Op;

class LinkTest : public InterferenceTest {};
INSTANTIATE_TEST_SUITE_P(Volumes, LinkTest, ::testing::ValuesIn(test::kLinkVolumes),
                         test::VolumeName());

// A link that the player made at a target is recorded as a link: neither
// the update nor its recovery ever looks or writes through it, so the file
// it leads to comes back as the update found it, and the link stays.
TEST_P(LinkTest, ALinkAtATargetIsNeverFollowed) {
  const Tree old_build = {{"b.txt", "old b"}, {"game.exe", "v1"}};
  const Tree new_build = {{"b.txt", "new b"}, {"game.exe", "v2"}, {"z.txt", "new z"}};
  int points = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("stopped at change " + std::to_string(n));
    reset(old_build, new_build);
    ASSERT_TRUE(volume_.create_link(install_.join("z.txt"), "b.txt").ok());
    if (!stopped_update(n)) break;
    const std::optional<UpdateRecord> stood = record();
    if (!stood) continue;
    ++points;
    ASSERT_TRUE(stood->files.back().link());
    EXPECT_FALSE(stood->files.back().previous());
    Status recovered = recover_interrupted_update(fs_, log_.get(), install_);
    ASSERT_TRUE(recovered.ok()) << recovered.error();
    EXPECT_EQ(installation(), old_build);
    EXPECT_EQ(fs_.entry_kind(install_.join("z.txt")), EntryKind::kLink);
    EXPECT_EQ(fs_.file_id(install_.join("z.txt")).value(),
              fs_.file_id(install_.join("b.txt")).value());
  }
  EXPECT_GT(points, 2);
}

// A link planted at a target whose previous file waits in its backup: the
// previous file cannot go back without writing through the link, so
// recovery keeps everything and says how to get out; setting aside then
// keeps that file too, and a full package installs.
TEST_P(LinkTest, ALinkPlantedAtATargetKeepsThePreviousFileAndCanBeSetAside) {
  reset(kOld, kNew);
  // Stopped once a.txt is moved aside: the record, the marker, then a.txt.
  FaultyPlatform os(fs_);
  os.skip_flushes();
  os.set_hook([&](Op op, const Path& path, int) -> std::optional<Error> {
    if (op == Op::kRenameReplace && path.text() == install_.join("a.txt").text()) {
      os.crash_at(os.mutations() + 2);
    }
    return std::nullopt;
  });
  (void)install(os).ok();
  ASSERT_TRUE(os.crashed());
  ASSERT_EQ(test::read_file(fs_, install_.join("a.txt.bmbak")), "old a");
  (void)fs_.delete_file(install_.join("a.txt")).ok();
  ASSERT_TRUE(volume_.create_link(install_.join("a.txt"), "sub/b.txt").ok());
  Status recovered = recover_interrupted_update(fs_, log_.get(), install_);
  ASSERT_FALSE(recovered.ok());
  EXPECT_NE(
      recovered.error().find("restore " + install_.join("a.txt").text() + ": a link stands there"),
      std::string::npos);
  EXPECT_NE(recovered.error().find("--set-aside " + install_.text()), std::string::npos);
  EXPECT_EQ(test::read_file(fs_, install_.join("a.txt.bmbak")), "old a");
  EXPECT_EQ(test::read_file(fs_, install_.join(native("sub/b.txt"))), "old b");
  // What could go back did: the old marker, so the old build's stale files
  // are known again.
  EXPECT_EQ(test::read_file(fs_, install_.join(".brackmoss-install")), kOld.front().second);

  test::MemoryLog aside;
  ASSERT_TRUE(set_aside_interrupted_update(fs_, aside.get(), install_).ok());
  const Path folder = install_.join(".brackmoss-set-aside-1");
  EXPECT_EQ(test::read_file(fs_, folder.join("a.txt.bmbak")), "old a");
  EXPECT_TRUE(test::file_exists(fs_, folder.join(".brackmoss-update")));
  EXPECT_EQ(aside.lines().back(), "  set aside:   OK (2 files in " + folder.text() + ")");
  ASSERT_TRUE(fs_.delete_file(install_.join("a.txt")).ok());
  ASSERT_TRUE(install().ok());
  Tree expected = kNew;
  expected.emplace_back(".brackmoss-set-aside-1/.brackmoss-update", "");
  expected.emplace_back(".brackmoss-set-aside-1/a.txt.bmbak", "old a");
  std::sort(expected.begin(), expected.end());
  Tree left = installation();
  for (auto& [name, content] : left) {
    if (name == ".brackmoss-set-aside-1/.brackmoss-update") content.clear();
  }
  EXPECT_EQ(left, expected);
}

// A patch stages only what changed; its unchanged files belong to the new
// build all the same, also when a dropped name reaches one of them through
// a folder the player linked.
TEST_P(LinkTest, StaleRemovalSparesEveryFileTheNewMarkerLists) {
  installed({{"data/x.pak", "same"}, {".brackmoss-install", "brackmoss-install 1\ndata/x.pak\n"}});
  ASSERT_TRUE(volume_.create_link(install_.join("alias"), "data").ok());
  const std::vector<RecordedFile> staged = {{".brackmoss-install", std::nullopt}};
  remove_stale_files(fs_, log_.get(), install_, {native("alias/x.pak")}, staged,
                     /*unstaged=*/nullptr);
  EXPECT_EQ(test::read_file(fs_, install_.join(native("data/x.pak"))), "same");
  EXPECT_TRUE(log_.lines().empty());
}

// A name the record could not read back is refused before anything
// changes, or a crash would leave a record no run can act on.
TEST_P(LinkTest, ANameTheRecordCannotHoldIsRefusedBeforeAnyChange) {
  installed({{"game.exe", "v1"}});
  stage({{"game.exe", "v2"}, {"C:x", "drive-relative on Windows"}});
  Status step = install();
  ASSERT_FALSE(step.ok());
  EXPECT_EQ(step.error(),
            "staged build ships C:x, a name that is not a plain relative path; refusing to apply");
  EXPECT_EQ(installation(), (Tree{{"game.exe", "v1"}}));
}

// The updater's own names, in the spellings a volume that ignores case or
// Windows' trailing-dot rule reaches them by, are refused before anything
// changes: installed, the lock or record would no longer be the updater's.
TEST_P(LinkTest, TheUpdatersOwnNamesAreRefusedBeforeAnyChange) {
  const std::string set_aside = std::string(kSetAsideName) + "-1";
  for (const std::string& name :
       {std::string(kInstallLockName), std::string(".BRACKMOSS-LOCK."),
        std::string(kUpdateRecordName), std::string(".Brackmoss-Update.New"),
        set_aside + "/game.exe.bmbak"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs_.remove_tree(stage_).ok());
    installed({{"game.exe", "v1"}});
    stage({{"game.exe", "v2"}, {name, "shipped"}});
    Status step = install();
    ASSERT_FALSE(step.ok());
    EXPECT_EQ(step.error(), "staged build ships " + native(name) +
                                ", a name the updater keeps for itself; refusing to apply");
    EXPECT_EQ(installation(), (Tree{{"game.exe", "v1"}}));
  }
}

}  // namespace
}  // namespace bm
