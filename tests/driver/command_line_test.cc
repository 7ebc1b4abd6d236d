#include "driver/command_line.h"

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace bm {
namespace {

// An empty Windows command line gives the image path alone: no arguments.
TEST(CommandLine, ImagePathAloneHasNoArguments) {
  EXPECT_EQ(prepare_arguments({"C:\\x\\up.exe"}).error(),
            "expected 8 args (parent_pid archive_path sha256 install_dir exe_path version "
            "filename signature_hex), got 0");
}

TEST(CommandLine, CountMustBeEight) {
  for (std::size_t args : {0u, 7u, 9u}) {
    SCOPED_TRACE(args);
    std::vector<std::string> elements(args + 1, "x");
    EXPECT_EQ(prepare_arguments(elements).error(),
              "expected 8 args (parent_pid archive_path sha256 install_dir exe_path version "
              "filename signature_hex), got " +
                  std::to_string(args));
  }
  // Not even the program path: still none of the eight.
  EXPECT_EQ(prepare_arguments({}).error(),
            "expected 8 args (parent_pid archive_path sha256 install_dir exe_path version "
            "filename signature_hex), got 0");
}

TEST(CommandLine, PreparesAndLogsSixFields) {
  const std::vector<std::string> elements = {"up.exe", "",         "C:\\dl\\u.zip",
                                             "ABCDEF", "C:\\Game", "C:\\Game\\g.exe",
                                             "2.0",    "u.zip",    "DEADBEEF"};
  Result<UpdateArgs> args = prepare_arguments(elements);
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(args.value().sha256, "abcdef");
  EXPECT_EQ(args.value().signature_hex, "deadbeef");
  test::MemoryLog log;
  log_arguments(log.get(), args.value());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "  archive:     C:\\dl\\u.zip",
                             "  sha256:      abcdef",
                             "  install_dir: C:\\Game",
                             "  exe_path:    C:\\Game\\g.exe",
                             "  version:     2.0",
                             "  filename:    u.zip",
                         }));
  EXPECT_EQ(log.text().find("deadbeef"), std::string::npos);
}

}  // namespace
}  // namespace bm
