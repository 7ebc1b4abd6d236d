// The two package checks in the run: a refused package ends the run before
// anything is staged or installed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/run.h"
#include "support/faulty_platform.h"
#include "support/test_util.h"
#include "verify/public_key.h"
#include "verify/signature_vectors.inc"

namespace bm {
namespace {

namespace v = test::vectors;

class RunChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(kEmbeddedPublicKeyPem) != v::kDevPublicKeyPem) {
      GTEST_SKIP() << "this build embeds another key than the development key";
    }
    test::write_file(archive_, "brackmoss");  // its SHA-256 is v::kSha256
    test::write_file(exe_, "old");
    os_.set_env("TEMP", dir_.path().text());
    os_.set_env("TMP", dir_.path().text());
    os_.set_temp_dir(dir_.path());
  }

  // Runs the updater with these manifest fields; gives the exit code.
  int run(const std::string& sha256, const std::string& version, const std::string& signature) {
    os_.set_arguments({"brackmoss-updater", "1234", archive_.text(), sha256, install_.text(),
                       exe_.text(), version, v::kFilename, signature});
    return run_updater(os_);
  }
  std::vector<std::string> log() { return test::read_lines(dir_ / "brackmoss_updater.log"); }

  test::TempDir dir_;
  test::FaultyPlatform os_{test::real_os()};
  const Path archive_ = dir_ / "update.zip";
  const Path install_ = dir_ / "install";
  const Path exe_ = install_.join("Game.exe");
};

TEST_F(RunChecksTest, RefusedPackageEndsTheRunUntouched) {
  const std::string bad_digest(64, '0');
  const struct {
    const char* name;
    std::string sha256, version, signature, last_line;
  } kCases[] = {
      {"altered version", v::kSha256, "2.3.2", v::kGenuine,
       "[updater failed] manifest signature INVALID for version=2.3.2 "
       "filename=update-2.3.1.zip \u2014 refusing to apply"},
      {"sha256 argument not the signed one", bad_digest, v::kVersion, v::kGenuine,
       "[updater failed] manifest signature INVALID for version=2.3.1 "
       "filename=update-2.3.1.zip \u2014 refusing to apply"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.sha256, c.version, c.signature), 1);
    EXPECT_EQ(log().back(), c.last_line);
    EXPECT_EQ(os_.count(test::Op::kOpenRead), 0);  // the archive was never opened
    EXPECT_EQ(os_.count(test::Op::kCreateDirectoryExclusive), 0);
    EXPECT_EQ(os_.count(test::Op::kCreateDirectories), 0);
    EXPECT_EQ(test::tree_contents(install_),
              (std::vector<std::pair<std::string, std::string>>{{"Game.exe", "old"}}));
  }
}

TEST_F(RunChecksTest, AlteredArchiveFailsTheDigestCheck) {
  test::write_file(archive_, "brackmosS");
  EXPECT_EQ(run(v::kSha256, v::kVersion, v::kGenuine), 1);
  const std::vector<std::string> lines = log();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "  signature:   OK");
  EXPECT_EQ(lines.back(),
            std::string("[updater failed] sha256 mismatch: expected ") + v::kSha256 +
                " got 3242025980bf7ab36e6a9830c5cb902cc5ab96b062d757cdb26dde8e3f702fe3");
  EXPECT_EQ(os_.count(test::Op::kCreateDirectoryExclusive), 0);
  EXPECT_EQ(test::tree_contents(install_),
            (std::vector<std::pair<std::string, std::string>>{{"Game.exe", "old"}}));
}

// Upper-case digest and signature arguments are lower-cased at intake, so
// the genuine package passes both checks and the run goes on to staging.
TEST_F(RunChecksTest, GenuinePackagePassesBothChecks) {
  std::string sha256 = v::kSha256;
  std::string signature = v::kGenuine;
  for (char& c : sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char& c : signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  (void)run(sha256, v::kVersion, signature);
  const std::vector<std::string> lines = log();
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[0], "[updater start]");
  EXPECT_EQ(lines[7], "  signature:   OK");
  EXPECT_EQ(lines[8], "  sha256:      OK");
}

}  // namespace
}  // namespace bm
