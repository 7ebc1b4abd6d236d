#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "publish/pack.h"
#include "publish/sign.h"
#include "publish/verify_package.h"

// Built with the command itself, once the updater's ZIP reader is here.
#include "support/capture.h"
#include "support/test_util.h"

namespace bm::publish {
namespace {

using test::read_file;
using test::real_os;
using test::TempDir;
using test::write_file;
using Lines = std::vector<std::string>;

const char kOk[] = "  signature:   OK";

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(build_.join("Game.exe"), "MZ game");
    write_file(build_.join("data/level.txt"), std::string(5000, 'x'));
    PackOptions o;
    o.build_dir = build_;
    o.archive = archive_;
    o.exe = "Game.exe";
    Result<std::uint64_t> packed = pack_build(real_os(), o);
    ASSERT_TRUE(packed.ok()) << packed.error();
    sign();
  }
  // Signs the archive as it is now, with the development key.
  void sign() {
    Result<Manifest> m = sign_archive(real_os(), private_key_, "2.0", "update.zip", archive_);
    ASSERT_TRUE(m.ok()) << m.error();
    manifest_ = m.value();
  }
  VerifyInput input() const {
    return VerifyInput{public_key_,      manifest_.version,       manifest_.filename,
                       manifest_.sha256, manifest_.signature_hex, archive_,
                       "Game.exe"};
  }

  TempDir tmp_;
  Path build_ = tmp_ / "build";
  Path archive_ = tmp_ / "update.zip";
  std::string private_key_ = read_file(Path(std::string(BM_SOURCE_DIR) + "/keys/dev-private.pem"));
  std::string public_key_ = read_file(Path(std::string(BM_SOURCE_DIR) + "/keys/dev-public.pem"));
  Manifest manifest_;
};

TEST_F(VerifyTest, PackedAndSignedPackageIsAccepted) {
  VerifyInput in = input();
  // The updater lower-cases both hex fields at intake; so does verify.
  for (char& c : in.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const VerifyReport report = verify_package(real_os(), in);
  EXPECT_TRUE(report.accepted);
  EXPECT_EQ(report.lines, (Lines{kOk, "  sha256:      OK", "  archive:     OK (3 entries)",
                                 "  executable:  OK (Brackmoss/Game.exe)"}));
}

// A manifest for another version must fail the signature alone.
TEST_F(VerifyTest, WrongManifestFailsTheSignature) {
  VerifyInput in = input();
  in.version = "2.1";
  const VerifyReport report = verify_package(real_os(), in);
  EXPECT_FALSE(report.accepted);
  EXPECT_EQ(report.lines[0],
            "  signature:   FAILED: manifest signature INVALID for version=2.1 "
            "filename=update.zip \xE2\x80\x94 refusing to apply");
  EXPECT_EQ(report.lines[1], "  sha256:      OK");
}

// An archive damaged after signing fails the digest; damaged and signed again
// (a broken build step) it passes the digest and fails the full read.
TEST_F(VerifyTest, DamagedArchiveFailsDigestAndRead) {
  std::string zip = read_file(archive_);
  const std::size_t at = zip.find("MZ game");
  ASSERT_NE(at, std::string::npos) << "Game.exe is stored";
  zip[at] = 'Z';
  write_file(archive_, zip);
  VerifyReport report = verify_package(real_os(), input());
  EXPECT_FALSE(report.accepted);
  EXPECT_EQ(report.lines[1].rfind("  sha256:      FAILED: sha256 mismatch: expected ", 0), 0u)
      << report.lines[1];

  sign();
  report = verify_package(real_os(), input());
  EXPECT_FALSE(report.accepted);
  EXPECT_EQ(report.lines, (Lines{kOk, "  sha256:      OK",
                                 "  archive:     FAILED: Brackmoss/Game.exe: Invalid checksum",
                                 "  executable:  FAILED: the archive cannot be read"}));
}

TEST_F(VerifyTest, ExecutableWhereTheUpdaterLooks) {
  VerifyInput in = input();
  in.exe = "Other.exe";
  VerifyReport report = verify_package(real_os(), in);
  EXPECT_FALSE(report.accepted);
  EXPECT_EQ(report.lines.back(),
            "  executable:  FAILED: neither Brackmoss/Other.exe nor Other.exe in the archive");

  in.exe = std::nullopt;
  report = verify_package(real_os(), in);
  EXPECT_TRUE(report.accepted);
  EXPECT_EQ(report.lines.back(), "  executable:  skipped: no --exe given");

  // A build at the archive's top level, as other tools make it.
  const Path flat = tmp_ / "flat.zip";
  ASSERT_EQ(std::system(("cd '" + build_.text() + "' && zip -qr '" + flat.text() + "' .").c_str()),
            0);
  in = input();
  in.archive = flat;
  report = verify_package(real_os(), in);
  EXPECT_EQ(report.lines.back(), "  executable:  OK (Game.exe at the top level)");
}

TEST_F(VerifyTest, CommandPrintsTheReportAndExitsByTheVerdict) {
  const Path key = tmp_ / "public.pem";
  write_file(key, public_key_);
  const std::vector<std::string> args = {"verify",
                                         "--key",
                                         key.text(),
                                         "--version",
                                         "2.0",
                                         "--filename",
                                         "update.zip",
                                         "--sha256",
                                         manifest_.sha256,
                                         "--signature",
                                         manifest_.signature_hex,
                                         "--exe",
                                         "Game.exe",
                                         archive_.text()};
  test::Captured r = test::run_captured(BM_PUBLISH_EXE, args);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "  signature:   OK\n  sha256:      OK\n  archive:     OK (3 entries)\n"
            "  executable:  OK (Brackmoss/Game.exe)\n"
            "verify: the updater would accept this package\n");
  EXPECT_EQ(r.err, "");

  std::vector<std::string> wrong = args;
  wrong[4] = "9.9";
  r = test::run_captured(BM_PUBLISH_EXE, wrong);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("verify: the updater would refuse this package\n"), std::string::npos);
}

}  // namespace
}  // namespace bm::publish
