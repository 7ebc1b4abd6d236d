/*
 * Runs the install marker reader on a fresh temporary directory for each test, checking both the
 * entries it returns and the line it logs, and that a marker that is absent, a directory or
 * impossible to open gives no entries value and no error to the caller.
 */
#include "install/install_marker.h"

#include <gtest/gtest.h>

#include "support/faulty_platform.h"
#include "support/test_util.h"

namespace bm {
namespace {

using Entries = std::vector<std::string>;

class ReadInstallMarkerTest : public ::testing::Test {
 protected:
  MarkerEntries read(Platform& os) { return read_install_marker(os, log_.get(), tmp_.path()); }
  MarkerEntries read() { return read(test::real_os()); }
  test::TempDir tmp_;
  test::MemoryLog log_;
};

TEST_F(ReadInstallMarkerTest, FoundLineCountsAcceptedEntries) {
  // Of the five lines after the header's CRLF, the path climbing out with ".." and the "#" line
  // are dropped, while the repeated game.exe is kept, so the logged count is 2 and not the number
  // of distinct names.
  test::write_file(tmp_ / ".brackmoss-install",
                   "brackmoss-install 1\r\ngame.exe\r\n..\\evil.dll\r\n# c\r\ngame.exe\r\n");
  EXPECT_EQ(read(), (Entries{"game.exe", "game.exe"}));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"  marker:      found (2 files)"});
}

TEST_F(ReadInstallMarkerTest, UnusableMarkerIsNone) {
  const std::string kNone = "  marker:      none (legacy install; no deletions)";
  EXPECT_EQ(read(), std::nullopt);  // no file at all
  // Writing a file beneath the marker's name turns that name into a directory.
  test::write_file(tmp_ / ".brackmoss-install/inner", "brackmoss-install 1\n");
  EXPECT_EQ(read(), std::nullopt);  // a directory of that name
  // The log is shared by both reads, so each must have added its own line.
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{kNone, kNone}));
}

TEST_F(ReadInstallMarkerTest, MarkerThatCannotBeOpenedIsNone) {
  // The content is well formed, so only the failed open can account for the missing result.
  test::write_file(tmp_ / ".brackmoss-install", "brackmoss-install 1\na.dll\n");
  test::FaultyPlatform os(test::real_os());
  os.fail_nth(test::Op::kOpenRead, 1, /*code=*/32);
  EXPECT_EQ(read(os), std::nullopt);
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{"  marker:      none (legacy install; no deletions)"});
}

}  // namespace
}  // namespace bm
