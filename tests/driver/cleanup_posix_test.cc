// Links in the staging tree, and a real relaunch of a program that proves it
// ran.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/cleanup.h"
#include "support/test_util.h"

namespace bm {
namespace {

TEST(CleanupPosixTest, StagingRemovalNeverFollowsLinks) {
  test::TempDir tmp;
  test::TempDir elsewhere;
  test::write_file(elsewhere / "dir/precious", "keep");
  const Path staging = tmp / "brackmoss-update-7";
  test::write_file(staging.join("a.txt"), "x");
  ASSERT_EQ(::symlink((elsewhere / "dir").text().c_str(), staging.join("dirlink").text().c_str()),
            0);
  ASSERT_EQ(::symlink((elsewhere / "dir/precious").text().c_str(),
                      staging.join("filelink").text().c_str()),
            0);
  // A staging path that is itself a link is no directory of ours.
  const Path linked_staging = tmp / "brackmoss-update-8";
  ASSERT_EQ(::symlink((elsewhere / "dir").text().c_str(), linked_staging.text().c_str()), 0);

  remove_staging_dir(test::real_os(), staging);
  remove_staging_dir(test::real_os(), linked_staging);
  EXPECT_EQ(test::real_os().query(staging), FileKind::kNone);
  EXPECT_EQ(test::read_file(elsewhere / "dir/precious"), "keep");
}

TEST(CleanupPosixTest, RelaunchStartsTheGameWithoutArguments) {
  test::TempDir tmp;
  const Path exe = tmp / "game";
  const Path proof = tmp / "proof";
  test::write_file(exe, "#!/bin/sh\necho \"$#\" > '" + proof.text() + ".tmp'\nmv '" + proof.text() +
                            ".tmp' '" + proof.text() + "'\n");
  ASSERT_EQ(::chmod(exe.text().c_str(), 0755), 0);
  test::MemoryLog log;
  ASSERT_TRUE(relaunch_game(test::real_os(), log.get(), exe).ok());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"  relaunched: " + exe.text()});
  // The updater does not wait for the game; the test does, for its proof.
  for (int i = 0; i < 500 && !test::file_exists(proof); ++i) test::real_os().sleep_ms(20);
  EXPECT_EQ(test::read_file(proof), "0\n");
}

}  // namespace
}  // namespace bm
