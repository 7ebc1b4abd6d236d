// Recovery on a real ext4-like disk, where a deleted file's inode number goes
// to the next file made in its folder at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "install/extract_and_apply.h"
#include "install/recovery.h"
#include "support/faulty_platform.h"
#include "support/test_util.h"

namespace bm {
namespace {

using Tree = std::vector<std::pair<std::string, std::string>>;

// The run stopped right after its commit point and had deleted one backup;
// the game then saved over that shipped file, and the system gave the save
// the deleted backup's inode number, at the same size. Only the write time
// (the installed build's is long past) tells the save from the previous
// file: finishing must take it for the game's file, not refuse the update
// as "does not hold the new file" for good.
TEST(RecoveryOnDiskTest, AReusedInodeNumberIsNeverTakenForTheDeletedBackup) {
  test::TempDir tmp;
  Platform& os = test::real_os();
  const Path stage = tmp / "stage";
  const Path install = tmp / "install";
  test::write_file(stage.join("game.exe"), "v2");
  test::write_file(stage.join("data.txt"), "new data");
  test::write_file(install.join("game.exe"), "v1");
  test::write_file(install.join("data.txt"), "old data");
  const struct timespec installed_long_ago[2] = {{978307200, 0}, {978307200, 0}};
  for (const char* name : {"game.exe", "data.txt"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, install.join(name).text().c_str(), installed_long_ago, 0), 0);
  }

  test::FaultyPlatform stopped(os);
  stopped.skip_flushes();
  // Stopped at the first backup delete, right after the commit.
  stopped.set_hook([&](test::Op op, const Path& path, int) -> std::optional<Error> {
    if (op == test::Op::kDeleteFile && path.text().rfind(install.text(), 0) == 0) {
      stopped.crash_at(stopped.mutations() + 1);
    }
    return std::nullopt;
  });
  (void)install_staged_build(stopped, nullptr, stage, install).ok();
  ASSERT_TRUE(stopped.crashed());
  const Path backup = install.join("data.txt.bmbak");
  struct stat st {};
  ASSERT_EQ(::stat(backup.text().c_str(), &st), 0);
  const ino_t freed = st.st_ino;
  ASSERT_TRUE(os.delete_file(backup).ok());

  // The game's save, made where the system hands out the freed number.
  std::vector<Path> made;
  std::optional<Path> save;
  for (int i = 0; i < 256 && !save; ++i) {
    const Path p = install.join("save-" + std::to_string(i) + ".tmp");
    const int fd = ::open(p.text().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    if (st.st_ino == freed) {
      save = p;
    } else {
      made.push_back(p);
    }
  }
  for (const Path& p : made) ASSERT_TRUE(os.delete_file(p).ok());
  if (!save) GTEST_SKIP() << "this volume gave no new file the deleted backup's inode number";
  test::write_file(*save, "new save");
  ASSERT_TRUE(os.rename_replace(*save, install.join("data.txt")).ok());

  test::MemoryLog log;
  Status recovered = recover_interrupted_update(os, log.get(), install);
  ASSERT_TRUE(recovered.ok()) << recovered.error();
  EXPECT_EQ(test::tree_contents(install), (Tree{{"data.txt", "new save"}, {"game.exe", "v2"}}));
  EXPECT_EQ(log.lines().back(), "  recover:     OK");
}

}  // namespace
}  // namespace bm
