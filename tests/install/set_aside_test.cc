// Setting a stuck record aside when the record cannot be read: the backups
// are searched for below install_dir, and the way out stays open whatever
// the folder holds.
#include "install/set_aside.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "install/update_record.h"
#include "support/faulty_platform.h"
#include "support/memory_platform.h"
#include "support/test_util.h"

namespace bm {
namespace {

using Tree = std::vector<std::pair<std::string, std::string>>;

constexpr char kDamaged[] = "brackmoss-update 2\nstate comm";

class SetAsideTest : public ::testing::TestWithParam<test::Volume> {
 protected:
  SetAsideTest() : volume_(GetParam()), fs_(volume_.os()), install_(volume_ / "game") {}
  void make(const Tree& tree) {
    for (const auto& [name, content] : tree) test::write_file(fs_, install_.join(name), content);
  }
  Tree installation() { return test::tree_contents(fs_, install_); }
  static std::string rel(const std::string& folder, const std::string& name) {
    return Path(folder).join(name).text();
  }

  test::TestVolume volume_;
  Platform& fs_;
  Path install_;
  test::MemoryLog log_;
};
INSTANTIATE_TEST_SUITE_P(Volumes, SetAsideTest, ::testing::ValuesIn(test::kEveryVolume),
                         test::VolumeName());

// What an earlier run set aside (its folder in any letter case) is set
// aside already: it stays where it is, and only the backups of the
// installation itself move, into a folder of this run's own.
TEST_P(SetAsideTest, EarlierSetAsideFoldersAreLeftAsTheyAre) {
  const Tree earlier = {{".Brackmoss-Set-Aside-7/x.txt.bmbak", "set aside before, other case"},
                        {".brackmoss-set-aside-1/.brackmoss-update", "an earlier record"},
                        {".brackmoss-set-aside-1/a.txt.bmbak", "earlier a"},
                        {".brackmoss-set-aside-1/sub/c.txt.bmbak", "earlier c"}};
  make(earlier);
  make({{".brackmoss-update", kDamaged},
        {"game.exe", "v2"},
        {"game.exe.bmbak", "v1"},
        {"sub/b.txt.bmbak", "old b"},
        {"sub/deeper/d.txt.bmbak", "old d"}});
  ASSERT_TRUE(set_aside_interrupted_update(fs_, log_.get(), install_).ok());
  Tree expected = earlier;
  for (const auto& f : Tree{{".brackmoss-set-aside-2/.brackmoss-update", kDamaged},
                            {".brackmoss-set-aside-2/game.exe.bmbak", "v1"},
                            {".brackmoss-set-aside-2/sub/b.txt.bmbak", "old b"},
                            {".brackmoss-set-aside-2/sub/deeper/d.txt.bmbak", "old d"},
                            {"game.exe", "v2"}}) {
    expected.push_back(f);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(installation(), expected);
  EXPECT_EQ(log_.lines().back(), "  set aside:   OK (4 files in " +
                                     install_.join(".brackmoss-set-aside-2").text() + ")");
}

// A folder that cannot be listed (another user's logs, 0700) is skipped
// with a line in the log and keeps what it holds; the rest is set aside.
// install_dir itself not listable fails the run, changing nothing.
TEST_P(SetAsideTest, AFolderThatCannotBeListedIsSkippedAndTheRestSetAside) {
  const Tree before = {{".brackmoss-update", kDamaged},
                       {"game.exe", "v2"},
                       {"game.exe.bmbak", "v1"},
                       {"logs/inner/x.bmbak", "unreadable too"},
                       {"logs/old.txt.bmbak", "unreadable"},
                       {"sub/b.txt.bmbak", "old b"}};
  make(before);
  test::FaultyPlatform os(fs_);
  os.fail_path(test::Op::kListDirectory, install_.join("logs").text(), EACCES);
  ASSERT_TRUE(set_aside_interrupted_update(os, log_.get(), install_).ok());
  const std::vector<std::string> lines = log_.lines();
  const std::string skipped =
      "  set aside:   skipped logs (cannot list it: " + test::injected_error(EACCES).text + ")";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), skipped), 1) << log_.text();
  EXPECT_EQ(lines.back(), "  set aside:   OK (3 files in " +
                              install_.join(".brackmoss-set-aside-1").text() + ")");
  EXPECT_EQ(installation(), (Tree{{".brackmoss-set-aside-1/.brackmoss-update", kDamaged},
                                  {".brackmoss-set-aside-1/game.exe.bmbak", "v1"},
                                  {".brackmoss-set-aside-1/sub/b.txt.bmbak", "old b"},
                                  {"game.exe", "v2"},
                                  {"logs/inner/x.bmbak", "unreadable too"},
                                  {"logs/old.txt.bmbak", "unreadable"}}));

  ASSERT_TRUE(fs_.remove_tree(install_).ok());
  make(before);
  test::FaultyPlatform closed(fs_);
  closed.fail_path(test::Op::kListDirectory, install_.text(), EACCES);
  Status refused = set_aside_interrupted_update(closed, log_.get(), install_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "list " + install_.text() + ": " + test::injected_error(EACCES).text);
  EXPECT_EQ(installation(), before);
}

// Stopped at any change and run again, setting aside sets every backup
// aside and keeps it (in this run's folder or an earlier stopped one's),
// the record too, and leaves the files at the targets as they were.
TEST_P(SetAsideTest, StoppedAnywhereAndRunAgainKeepsEveryBackup) {
  const Tree before = {{".brackmoss-update", kDamaged},
                       {"a.txt", "new a"},
                       {"a.txt.bmbak", "old a"},
                       {"data/b.pak.bmbak", "old b"},
                       {"data/b.pak.bmbak.bmbak", "older b"},
                       {"game.exe", "v2"},
                       {"game.exe.bmbak", "v1"}};
  int points = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("stopped at change " + std::to_string(n));
    if (fs_.query(install_) != FileKind::kNone) {
      ASSERT_TRUE(fs_.remove_tree(install_).ok());
    }
    make(before);
    test::FaultyPlatform os(fs_);
    os.skip_flushes();
    os.crash_at(n);
    (void)set_aside_interrupted_update(os, nullptr, install_).ok();
    if (!os.crashed()) break;
    ++points;
    Status again = set_aside_interrupted_update(fs_, log_.get(), install_);
    ASSERT_TRUE(again.ok()) << again.error();
    // Every file by its name within its folder (a set-aside folder or none).
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& [name, content] : installation()) {
      const bool aside = name.rfind(".brackmoss-set-aside-", 0) == 0;
      EXPECT_TRUE(aside || name.find(".bmbak") == std::string::npos) << name << " not set aside";
      kept.emplace_back(aside ? name.substr(name.find('/') + 1) : name, content);
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, before);
    EXPECT_FALSE(test::file_exists(fs_, install_.join(".brackmoss-update")));
    EXPECT_EQ(test::read_file(fs_, install_.join("game.exe")), "v2");
  }
  EXPECT_GE(points, 4);
}

}  // namespace
}  // namespace bm
