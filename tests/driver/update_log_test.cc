/*
 * Checks where open_update_log puts the log, what it does with an older file there, and what a
 * failed open means. The location is read from the calls that the FaultyPlatform records, the
 * contents from disk. A failed open gives a null pointer, which log_line accepts, so callers need
 * no check of their own.
 */
#include "driver/update_log.h"

#include <gtest/gtest.h>

#include "support/faulty_platform.h"
#include "support/test_util.h"

namespace bm {
namespace {

using test::FaultyPlatform;
using test::Op;

class UpdateLogTest : public ::testing::Test {
 protected:
  UpdateLogTest() : os_(test::real_os()) {}

  // The path the log was opened at, as recorded by the double.
  std::string opened_path() const {
    for (const std::string& call : os_.calls()) {
      if (call.rfind("open_log ", 0) == 0) return call.substr(9);
    }
    return "<not opened>";
  }

  test::TempDir dir_;
  FaultyPlatform os_;
};

TEST_F(UpdateLogTest, LocationFollowsTempThenTmpThenCurrentDirectory) {
  const std::string temp = dir_.path().text();
  const std::string joined = dir_.path().join(kLogFileName).text();
  // An unset variable and an empty one differ: an empty TEMP counts as set, so TMP is not
  // consulted and the path is the bare file name.
  const struct {
    const char* name;
    std::optional<std::string> temp_var;
    std::optional<std::string> tmp_var;
    std::string expected;
  } kCases[] = {
      {"TEMP wins", temp, std::string("/elsewhere"), joined},
      {"TMP when TEMP unset", std::nullopt, temp, joined},
      {"neither: current directory", std::nullopt, std::nullopt, kLogFileName},
      {"empty TEMP is set", std::string(""), temp, kLogFileName},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new platform for each case, so that the recorded calls and the count of opens start from
    // zero.
    FaultyPlatform os(test::real_os());
    os.set_env("TEMP", c.temp_var);
    os.set_env("TMP", c.tmp_var);
    // Fail the open itself so nothing lands in the current directory.
    os.fail_nth(Op::kOpenLog, 1, 2);
    EXPECT_EQ(open_update_log(os), nullptr);
    // One call only: a failed open is not retried elsewhere.
    ASSERT_EQ(os.calls().size(), 1u);
    EXPECT_EQ(os.calls()[0], "open_log " + c.expected);
  }
}

TEST_F(UpdateLogTest, RecreatesTheLogAndWritesExactLines) {
  const Path log_path = dir_.path().join(kLogFileName);
  // Longer than the new text, so a file that was overwritten but not truncated would show a
  // leftover tail.
  test::write_file(log_path, "an older run's log that is much longer than the new one\n");
  os_.set_env("TEMP", dir_.path().text());
  std::unique_ptr<Log> log = open_update_log(os_);
  ASSERT_NE(log, nullptr);
  log_line(log.get(), "[updater start]");
  log_line(log.get(), "  path: C:\\Spiele\\\xC3\xA9t\xC3\xA9");
  // The log is still open here, so each line must reach the file without waiting for the close.
  EXPECT_EQ(test::read_file(log_path), "[updater start]\n  path: C:\\Spiele\\\xC3\xA9t\xC3\xA9\n");
}

TEST_F(UpdateLogTest, MissingDirectoryMeansNoLogAndNoFallback) {
  os_.set_env("TEMP", dir_.path().join("missing").text());
  // TMP names a usable directory, which shows that a bad TEMP is not replaced by it.
  os_.set_env("TMP", dir_.path().text());
  EXPECT_EQ(open_update_log(os_), nullptr);
  EXPECT_FALSE(test::file_exists(dir_.path().join(kLogFileName)));
  log_line(nullptr, "ignored");  // an absent log is a no-op
}

}  // namespace
}  // namespace bm
