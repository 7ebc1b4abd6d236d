#include "install/extract_and_apply.h"

#include <gtest/gtest.h>

#include "staging/extract.h"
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
        extract_verified_archive(test::real_os(), log.get(), archive.value(), staging).ok());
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

}  // namespace
}  // namespace bm
