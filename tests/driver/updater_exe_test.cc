// The real updater executable, started as the game starts it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/update_log.h"
#ifndef _WIN32
#include "support/capture.h"
#endif
#include "support/process.h"
#include "support/test_util.h"

namespace bm {
namespace {

class UpdaterExeTest : public ::testing::Test {
 protected:
  // Runs the updater with its log in this test's directory.
  int run(const std::vector<std::string>& args) {
    Result<int> code = test::run_process(test::updater_exe(), args,
                                         {{"TEMP", dir_.path().text()}, {"TMP", std::nullopt}});
    EXPECT_TRUE(code.ok()) << code.error();
    return code.ok() ? code.value() : -1;
  }
  std::vector<std::string> log() const { return test::read_lines(dir_ / kLogFileName); }

  test::TempDir dir_;
};

TEST_F(UpdaterExeTest, NoArgumentsIsAUsageFailure) {
  EXPECT_EQ(run({}), 1);
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "[updater start]",
                       "[updater failed] expected 8 args (parent_pid archive_path sha256 "
                       "install_dir exe_path version filename signature_hex), got 0"}));
}

// "--help" and "-h" alone: the Linux build prints its usage and exits at
// once, without a log; the Windows build has no console, so there they are
// one argument, a wrong count, logged and refused like any other.
TEST_F(UpdaterExeTest, HelpAloneAsTheReadmeSays) {
  for (const std::string arg : {"--help", "-h"}) {
    SCOPED_TRACE(arg);
#ifdef _WIN32
    EXPECT_EQ(run({arg}), 1);
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "[updater start]",
                         "[updater failed] expected 8 args (parent_pid archive_path sha256 "
                         "install_dir exe_path version filename signature_hex), got 1"}));
#else
    const test::Captured printed =
        test::run_captured(test::updater_exe().text(), {arg},
                           test::with_env({{"TEMP", dir_.path().text()}, {"TMP", std::nullopt}}));
    EXPECT_EQ(printed.code, 0);
    EXPECT_TRUE(printed.out.starts_with("usage: brackmoss-updater parent_pid archive_path"))
        << printed.out;
    EXPECT_FALSE(test::file_exists(dir_ / kLogFileName));
#endif
  }
}

// The arguments arrive exactly (spaces, quotes, a trailing backslash), sha256
// is lower-cased, the signature is never written, and the run stops at the
// signature check.
TEST_F(UpdaterExeTest, EightArgumentsAreLoggedThenTheSignatureDecides) {
  const std::vector<std::string> args = {"4242",
                                         "C:\\Users\\Ann Lee\\update 1.zip",
                                         "ABCDEF0123",
                                         "C:\\Games\\Brackmoss\\",
                                         "C:\\Games\\Brackmoss\\Game.exe",
                                         "1.2 \"beta\"",
                                         "update 1.zip",
                                         "FEEDFACE"};
  EXPECT_EQ(run(args), 1);
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "[updater start]",
                       "  archive:     C:\\Users\\Ann Lee\\update 1.zip",
                       "  sha256:      abcdef0123",
                       "  install_dir: C:\\Games\\Brackmoss\\",
                       "  exe_path:    C:\\Games\\Brackmoss\\Game.exe",
                       "  version:     1.2 \"beta\"",
                       "  filename:    update 1.zip",
                       "[updater failed] manifest signature INVALID for version=1.2 \"beta\" "
                       "filename=update 1.zip \xE2\x80\x94 refusing to apply",
                   }));
}

}  // namespace
}  // namespace bm
