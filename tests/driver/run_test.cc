#include "driver/run.h"

#include <gtest/gtest.h>

#include "driver/update_log.h"
#include "support/faulty_platform.h"
#include "support/test_util.h"

namespace bm {
namespace {

constexpr char kCountError[] =
    "[updater failed] expected 8 args (parent_pid archive_path sha256 install_dir exe_path "
    "version filename signature_hex), got ";

class RunTest : public ::testing::Test {
 protected:
  RunTest() : os_(test::real_os()) { os_.set_env("TEMP", dir_.path().text()); }

  void set_args(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"brackmoss-updater"};
    all.insert(all.end(), args.begin(), args.end());
    os_.set_arguments(all);
  }
  std::vector<std::string> log() const { return test::read_lines(dir_.path().join(kLogFileName)); }

  test::TempDir dir_;
  test::FaultyPlatform os_;
};

TEST_F(RunTest, WrongArgumentCountFailsRightAfterStart) {
  for (std::size_t n : {0u, 7u, 9u}) {
    SCOPED_TRACE(n);
    set_args(std::vector<std::string>(n, "x"));
    EXPECT_EQ(run_updater(os_), 1);
    EXPECT_EQ(log(),
              (std::vector<std::string>{"[updater start]", kCountError + std::to_string(n)}));
  }
}

TEST_F(RunTest, IllFormedArgumentStopsBeforeAnythingIsVerified) {
  set_args({"1", "a.zip", "ab", "dir", "dir/g.exe", "1.0", "a.zip", "\xFF"});
  EXPECT_EQ(run_updater(os_), 1);
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "[updater start]",
                       "[updater failed] command line argument 8 is not valid UTF-8; refusing"}));
}

TEST_F(RunTest, WithoutALogTheRunEndsTheSame) {
  os_.set_env("TEMP", dir_.path().join("missing").text());
  set_args({});
  EXPECT_EQ(run_updater(os_), 1);
  EXPECT_FALSE(test::file_exists(dir_.path().join("missing").join(kLogFileName)));
}

}  // namespace
}  // namespace bm
