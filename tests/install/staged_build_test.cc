#include "install/staged_build.h"

#include <gtest/gtest.h>

#include "install/install_fixture.h"
#include "support/test_util.h"

namespace bm {
namespace {

class LocateStagedRootTest : public ::testing::Test {
 protected:
  Result<Path> locate(const std::string& exe_path) {
    return locate_staged_root(test::real_os(), tmp_.path(), Path(exe_path));
  }
  test::TempDir tmp_;
};

// The folder must win over the top level, and a "Brackmoss" folder without
// the exe must not be taken for the build.
TEST_F(LocateStagedRootTest, ChoosesTheFolderHoldingTheExe) {
  const struct {
    const char* name;
    std::vector<std::string> files;
    bool in_folder;
  } kCases[] = {
      {"folder only", {"Brackmoss/game.exe", "beside.txt"}, true},
      {"top level only", {"game.exe", "Brackmoss/other.txt"}, false},
      {"both", {"game.exe", "Brackmoss/game.exe"}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir staging;
    for (const std::string& f : c.files) test::write_file(staging / f, "x");
    Result<Path> root =
        locate_staged_root(test::real_os(), staging.path(), Path("C:\\Games\\X\\game.exe"));
    ASSERT_TRUE(root.ok()) << root.error();
    EXPECT_EQ(root.value(), c.in_folder ? staging / "Brackmoss" : staging.path());
  }
}

// A directory named like the exe is no build; neither is an empty staging.
TEST_F(LocateStagedRootTest, MissingExeIsRefused) {
  test::write_file(tmp_ / "Brackmoss/game.exe/inner.txt", "x");
  EXPECT_EQ(locate("C:\\Games\\X\\game.exe").error(),
            "staged build is missing game.exe; refusing to apply");
  EXPECT_EQ(locate("/games/x/Other.exe").error(),
            "staged build is missing Other.exe; refusing to apply");
}

TEST_F(LocateStagedRootTest, ExePathWithoutLeafIsRefusedFirst) {
  test::write_file(tmp_ / "game.exe", "x");
  for (const char* exe : {"C:\\Games\\X\\..", "C:\\", "", "C:"}) {
    SCOPED_TRACE(exe);
    EXPECT_EQ(locate(exe).error(), std::string("exe_path has no leaf name: ") + exe);
  }
}

// Upper case sorts first, and a directory's files come before a name that
// merely starts with the directory's name. Empty directories are no files.
TEST_F(ApplyTest, StagedFilesAreListedInComponentOrder) {
  stage({{"a.txt", ""}, {"C.txt", ""}, {"b.txt", ""}, {"b/c.txt", ""}, {"d/e/f.txt", ""}});
  ASSERT_TRUE(test::real_os().create_directories(stage_.join("empty")).ok());
  Result<std::vector<std::string>> files = list_staged_build(test::real_os(), stage_);
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_EQ(files.value(), (std::vector<std::string>{"C.txt", "a.txt", native("b/c.txt"), "b.txt",
                                                     native("d/e/f.txt")}));
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(test::real_os().query(install_.join("empty")), FileKind::kNone);
}

}  // namespace
}  // namespace bm
