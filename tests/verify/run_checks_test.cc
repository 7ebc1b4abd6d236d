// The two package checks in the run: a refused package ends the run before
// anything is staged or installed.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/run.h"
#include "support/faulty_platform.h"
#include "support/test_util.h"
#include "verify/public_key.h"
#include "verify/signature_vectors.inc"
#include "zip/zip_builder.h"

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
    // the archive was never opened
    EXPECT_EQ(os_.count(test::Op::kOpenRead) + os_.count(test::Op::kOpenReadLocked), 0);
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

// The digest and the extraction read one open file. Another archive renamed
// over the name after the digest is never read; bytes written into the file
// itself are refused on Windows (no write sharing) and detected on POSIX (size
// or write time). Either way nothing unsigned is installed: the verified
// archive here is no zip, so reading it is what fails the run.
TEST_F(RunChecksTest, ArchiveSwappedAfterTheDigestIsNeverInstalled) {
  const std::string unsigned_zip = test::make_zip({{"Brackmoss/Game.exe", "unsigned"}}).bytes;
  const std::string not_a_zip =
      "[updater failed] extract failed: read zip: invalid Zip archive: Could not find EOCD";
  const std::string changed = "[updater failed] extract failed: archive " + archive_.text() +
                              " changed while it was being read; refusing";
  enum class Swap { kRenameOver, kRewrite, kRewriteSameSize };
  for (Swap swap : {Swap::kRenameOver, Swap::kRewrite, Swap::kRewriteSameSize}) {
    SCOPED_TRACE(static_cast<int>(swap));
    test::write_file(archive_, "brackmoss");
#ifndef _WIN32
    // An old write time, as a finished download has: the same-size rewrite
    // then shows even within one tick of the file system's clock.
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, archive_.text().c_str(), old_times, 0), 0);
#endif
    std::optional<Status> write_open;
    // Staging is created after the digest and before the extraction.
    os_.set_hook([&](test::Op op, const Path&, int) -> std::optional<Error> {
      if (op != test::Op::kCreateDirectoryExclusive) return std::nullopt;
      if (swap == Swap::kRenameOver) {
        test::write_file(dir_ / "other.zip", unsigned_zip);
        (void)test::real_os().rename_replace(dir_ / "other.zip", archive_).ok();
        return std::nullopt;
      }
      const std::string bytes = swap == Swap::kRewrite ? unsigned_zip : "BRACKMOSS";
      Result<std::unique_ptr<File>> writer = test::real_os().create_file(archive_);
      write_open = writer.ok() ? success() : Status(writer.error_value());
      if (writer.ok()) {
        EXPECT_TRUE(write_all(*writer.value(), bytes.data(), bytes.size()).ok());
      }
      return std::nullopt;
    });
    EXPECT_EQ(run(v::kSha256, v::kVersion, v::kGenuine), 1);
    os_.set_hook(nullptr);
#ifdef _WIN32
    if (write_open) {
      ASSERT_FALSE(write_open->ok()) << "a writer opened the archive the updater holds";
      EXPECT_EQ(write_open->error(), os_error_text(32));  // ERROR_SHARING_VIOLATION
    }
    EXPECT_EQ(log().back(), not_a_zip);
#else
    EXPECT_EQ(log().back(), swap == Swap::kRenameOver ? not_a_zip : changed);
#endif
    EXPECT_EQ(test::tree_contents(install_),
              (std::vector<std::pair<std::string, std::string>>{{"Game.exe", "old"}}));
  }
}

}  // namespace
}  // namespace bm
