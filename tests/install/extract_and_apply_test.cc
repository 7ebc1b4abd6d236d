#include "install/extract_and_apply.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "install/apply.h"
#include "package/archive_layout.h"
#include "staging/extract.h"
#include "support/faulty_platform.h"
#include "support/memory_platform.h"
#include "support/test_util.h"
#include "verify/digest.h"
#include "zip/zip_builder.h"

namespace bm {
namespace {

// With exe_path outside install_dir, a staged build that lacks the exe is
// reported as such (the placement is not looked at), and one that has it is
// refused for the placement before the wait starts. Neither touches the
// installation.
TEST(ExtractAndApplyTest, ChecksComeInOrderBeforeAnythingIsInstalled) {
  for (const bool exe_staged : {false, true}) {
    SCOPED_TRACE(exe_staged ? "exe staged" : "exe missing");
    test::TempDir tmp;
    std::vector<test::ZipEntrySpec> entries = {{"Brackmoss/readme.txt", "new"}};
    if (exe_staged) entries.emplace_back("Brackmoss/game.exe", "MZ new");
    test::write_file(tmp / "update.zip", test::make_zip(entries).bytes);
    const Path staging = tmp / "staging";
    const Path install = tmp / "install";
    const Path exe = tmp / "install/bin/game.exe";
    ASSERT_TRUE(test::real_os().create_directories(staging).ok());
    test::write_file(install.join("readme.txt"), "old");
    test::MemoryLog log;

    Result<std::string> sha256 = archive_sha256_hex(test::real_os(), tmp / "update.zip");
    ASSERT_TRUE(sha256.ok());
    Result<VerifiedArchive> archive =
        open_verified_archive(test::real_os(), nullptr, tmp / "update.zip", sha256.value());
    ASSERT_TRUE(archive.ok());
    ASSERT_TRUE(
        extract_verified_archive(test::real_os(), log.get(), archive.value(), staging, install)
            .ok());
    Status applied = apply_staged_package(test::real_os(), log.get(), staging, install, exe);
    EXPECT_EQ(applied.error(), exe_staged ? "exe_path " + exe.text() +
                                                " is not directly inside install_dir " +
                                                install.text() + "; refusing"
                                          : "staged build is missing game.exe; refusing to apply");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"  extract:     OK"});
    EXPECT_EQ(test::tree_contents(install),
              (std::vector<std::pair<std::string, std::string>>{{"readme.txt", "old"}}));
  }
}

using Tree = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

// A build that ships the updater beside the game: when it replaces the
// running updater, Windows keeps the old image, moved aside to its backup
// name, from being deleted until that process has ended.
class OldUpdaterTest : public ::testing::TestWithParam<test::Volume> {
 protected:
  void write_build(const Path& dir, const Tree& files) {
    std::string marker = "brackmoss-install 1\n";
    for (const auto& [name, content] : files) {
      test::write_file(fs_, dir.join(name), content);
      marker += name + "\n";
    }
    test::write_file(fs_, dir.join(kInstallMarkerName), marker);
  }
  Status run(Log* log, const Path& program) {
    test::FaultyPlatform os(fs_);
    os.set_arguments({program.text()});
    return apply_staged_package(os, log, staging_, install_, install_.join("game.exe"));
  }
  test::MemoryPlatform* memory() { return volume_.memory(); }
  bool windows_rules() {
    return memory() != nullptr && memory()->rules() == test::MemoryPlatform::Rules::kWindows;
  }

  test::TestVolume volume_{GetParam()};
  Platform& fs_ = volume_.os();
  Path install_ = volume_ / "install";
  Path staging_ = volume_ / "staging";
  Path updater_ = install_.join("brackmoss-updater.exe");
  Path backup_ = Path(updater_.text() + kBackupSuffix);
};
INSTANTIATE_TEST_SUITE_P(Volumes, OldUpdaterTest, ::testing::ValuesIn(test::kEveryVolume),
                         test::VolumeName());

// The run that replaces the running updater says that its old image stays;
// the next run deletes it and says so. Where the system deletes a running
// image (POSIX), it goes with the backups, unlogged.
TEST_P(OldUpdaterTest, TheRunningUpdatersOldImageGoesWithTheNextRun) {
  write_build(install_, {{"brackmoss-updater.exe", "updater 1"}, {"game.exe", "v1"}});
  write_build(staging_.join("Brackmoss"),
              {{"brackmoss-updater.exe", "updater 2"}, {"game.exe", "v2"}});
  if (memory()) {
    ASSERT_TRUE(memory()->set_running(updater_, true).ok());
  }
  test::MemoryLog first;
  Status outcome = run(first.get(), updater_);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  const Lines lines = first.lines();
  const std::string stays = "  old updater " + backup_.text() + " stays until the next run: ";
  const bool said = std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.starts_with(stays); });
  EXPECT_EQ(said, windows_rules()) << testing::PrintToString(lines);
  EXPECT_EQ(test::file_exists(fs_, backup_), windows_rules());
  EXPECT_EQ(test::read_file(fs_, updater_), "updater 2");
  if (!windows_rules()) return;

  // The old process has ended; the next run is started from the new image.
  ASSERT_TRUE(memory()->set_running(backup_, false).ok());
  write_build(staging_.join("Brackmoss"),
              {{"brackmoss-updater.exe", "updater 2"}, {"game.exe", "v2"}});
  test::MemoryLog next;
  outcome = run(next.get(), updater_);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  const Lines after = next.lines();
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[1], "  removed old updater: " + backup_.text())
      << "right after the wait, before anything is installed";
  EXPECT_FALSE(test::file_exists(fs_, backup_));
  EXPECT_EQ(std::count_if(
                after.begin(), after.end(),
                [](const std::string& l) { return l.find("old updater") != std::string::npos; }),
            1);
}

// Only the updater's own image is deleted: never a file of that name that
// the build ships, nor one outside the installation.
TEST_P(OldUpdaterTest, OnlyTheUpdatersOwnLeftoverImageIsDeleted) {
  const Path outside = volume_ / "elsewhere/brackmoss-updater.exe";
  const struct {
    const char* name;
    Tree installed;
    Path program;
    bool removed;
  } kCases[] = {
      {"left by an earlier run",
       {{"brackmoss-updater.exe", "updater 2"}, {"game.exe", "v2"}},
       updater_,
       true},
      {"a file the build ships",
       {{"brackmoss-updater.exe", "updater 2"},
        {"brackmoss-updater.exe.bmbak", "shipped"},
        {"game.exe", "v2"}},
       updater_,
       false},
      {"the updater runs from outside the installation",
       {{"brackmoss-updater.exe", "updater 2"}, {"game.exe", "v2"}},
       outside,
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    (void)fs_.remove_tree(install_).ok();
    (void)fs_.remove_tree(volume_ / "elsewhere").ok();
    write_build(install_, c.installed);
    const Path left(c.program.text() + kBackupSuffix);
    if (!test::file_exists(fs_, left)) test::write_file(fs_, left, "updater 1");
    const std::string before = test::read_file(fs_, left);
    // The next build ships the same files, the game changed.
    Tree next = c.installed;
    for (auto& [name, content] : next) {
      if (name == "game.exe") content = "v3";
    }
    write_build(staging_.join("Brackmoss"), next);
    test::MemoryLog log;
    Status outcome = run(log.get(), c.program);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(test::file_exists(fs_, left), !c.removed);
    if (!c.removed) {
      EXPECT_EQ(test::read_file(fs_, left), before);
    }
    const Lines lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "  removed old updater: " + left.text()),
              c.removed ? 1 : 0)
        << testing::PrintToString(lines);
  }
}

}  // namespace
}  // namespace bm
