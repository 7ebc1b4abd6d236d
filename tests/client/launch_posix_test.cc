// The updater started on POSIX inherits nothing of the game's but its
// standard streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "client/updater_command.h"
#include "support/test_util.h"

namespace bm::client {
namespace {

TEST(LaunchTest, TheUpdaterGetsOnlyTheStandardStreams) {
  test::TempDir dir;
  // Stands in for the updater: lists its descriptors beside the archive
  // (its second argument).
  const Path script = dir / "fake-updater";
  test::write_file(script,
                   "#!/bin/sh\nls /proc/$$/fd > \"$2.fds.tmp\" && mv \"$2.fds.tmp\" \"$2.fds\"\n");
  ASSERT_EQ(::chmod(script.text().c_str(), 0755), 0);
  // What a game may hold without close-on-exec: a pipe, a file.
  int leaked[2] = {-1, -1};
  ASSERT_EQ(::pipe(leaked), 0);
  const int file = ::open((dir / "open.txt").text().c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(file, 0);

  UpdaterLaunch launch;
  launch.updater = script;
  launch.parent_pid = 1;
  launch.archive = dir / "p.zip";
  launch.sha256 = std::string(64, 'a');
  launch.install_dir = dir / "game";
  launch.exe_path = dir / "game/game";
  launch.version = "2.0";
  launch.filename = "p.zip";
  Status started = start_updater(launch);
  ASSERT_TRUE(started.ok()) << started.error();
  const Path listing = dir / "p.zip.fds";
  for (int i = 0; i < 1000 && !test::file_exists(listing); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(leaked[0]);
  ::close(leaked[1]);
  ::close(file);
  ASSERT_TRUE(test::file_exists(listing)) << "the stand-in never ran";
  std::istringstream names(test::read_file(listing));
  std::string name;
  std::vector<int> fds;
  while (names >> name) fds.push_back(std::stoi(name));
  for (int fd : {leaked[0], leaked[1], file}) {
    EXPECT_EQ(std::count(fds.begin(), fds.end(), fd), 0) << "descriptor " << fd << " inherited";
  }
  for (int fd : {0, 1, 2}) EXPECT_EQ(std::count(fds.begin(), fds.end(), fd), 1) << fd;
}

}  // namespace
}  // namespace bm::client
