#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "publish/sign.h"
#include "support/test_util.h"
#include "verify/signature.h"
#include "verify/signature_vectors.inc"

namespace bm::publish {
namespace {

namespace v = test::vectors;

class SignTest : public ::testing::Test {
 protected:
  void SetUp() override { test::write_file(archive_, "brackmoss"); }
  std::string key_path() const { return std::string(BM_SOURCE_DIR) + "/keys/dev-private.pem"; }
  std::string dev_private_key() { return test::read_file(Path(key_path())); }

  test::TempDir dir_;
  const Path archive_ = dir_ / "update-2.3.1.zip";
};

// The publisher and the updater agree on the manifest text: the signature
// equals the one the openssl command line made, and the updater accepts it.
TEST_F(SignTest, SignsWhatTheUpdaterVerifies) {
  Result<Manifest> manifest =
      sign_archive(test::real_os(), dev_private_key(), v::kVersion, v::kFilename, archive_);
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_EQ(manifest.value().sha256, v::kSha256);
  EXPECT_EQ(manifest.value().signature_hex, v::kGenuine);

  Result<Manifest> unicode =
      sign_archive(test::real_os(), dev_private_key(), "2.4 \xce\xb2", "\xc3\xbc.zip", archive_);
  ASSERT_TRUE(unicode.ok()) << unicode.error();
  Status verified = verify_manifest_signature_with_key(nullptr, v::kDevPublicKeyPem, "2.4 \xce\xb2",
                                                       "\xc3\xbc.zip", unicode.value().sha256,
                                                       unicode.value().signature_hex);
  EXPECT_TRUE(verified.ok()) << verified.error();
}

TEST_F(SignTest, RefusesFieldsThatWouldMakeTheTextAmbiguous) {
  const struct {
    const char* version;
    const char* filename;
    const char* error;
  } kCases[] = {
      {"", "a.zip", "version and filename must not be empty"},
      {"1", "", "version and filename must not be empty"},
      {"1\nwindows", "a.zip", "version and filename must not contain a line feed"},
      {"1", "a\n.zip", "version and filename must not contain a line feed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    Result<Manifest> manifest =
        sign_archive(test::real_os(), dev_private_key(), c.version, c.filename, archive_);
    ASSERT_FALSE(manifest.ok());
    EXPECT_EQ(manifest.error(), c.error);
  }
  Result<Manifest> public_key =
      sign_archive(test::real_os(), v::kDevPublicKeyPem, "1", "a.zip", archive_);
  ASSERT_FALSE(public_key.ok());
  EXPECT_EQ(public_key.error(), "sign: not a PEM private key (or it is encrypted)");
}

TEST_F(SignTest, CommandPrintsLinesOrJson) {
  std::ostringstream out, err;
  EXPECT_EQ(sign_command(test::real_os(),
                         {"--key", key_path(), "--version", v::kVersion, "--filename", v::kFilename,
                          archive_.text()},
                         out, err),
            0);
  EXPECT_EQ(out.str(), std::string("version=2.3.1\nfilename=update-2.3.1.zip\nsha256=") +
                           v::kSha256 + "\nsignature_hex=" + v::kGenuine + "\n");
  EXPECT_EQ(err.str(), "");

  std::ostringstream json, json_err;
  EXPECT_EQ(sign_command(test::real_os(),
                         {"--json", "--filename", "a \"b\"\\\t.zip", "--version", "2",
                          archive_.text(), "--key", key_path()},
                         json, json_err),
            0);
  const std::string text = json.str();
  const std::string head = std::string("{\"version\": \"2\", \"filename\": \"a \\\"b\\\"\\\\") +
                           "\\u0009.zip\", \"sha256\": \"" + v::kSha256 +
                           "\", \"signature_hex\": \"";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.size(), head.size() + 1024 + 3);
  EXPECT_EQ(text.substr(text.size() - 3), "\"}\n");
}

TEST_F(SignTest, CommandReportsUsageAndFailures) {
  std::ostringstream out, err;
  EXPECT_EQ(sign_command(test::real_os(), {"--key", key_path(), archive_.text()}, out, err), 2);
  EXPECT_EQ(err.str(),
            "brackmoss-publish sign: --key, --version, --filename and the archive are required\n"
            "usage: brackmoss-publish sign --key <private.pem> --version <version> --filename "
            "<name> [--json] <archive>\n");

  std::ostringstream out2, err2;
  const Path missing = dir_ / "missing.zip";
  EXPECT_EQ(
      sign_command(test::real_os(),
                   {"--key", key_path(), "--version", "1", "--filename", "a.zip", missing.text()},
                   out2, err2),
      1);
  EXPECT_EQ(err2.str(),
            "brackmoss-publish sign: read " + missing.text() + ": " + os_error_text(2) + "\n");
  EXPECT_EQ(out.str() + out2.str(), "");
}

}  // namespace
}  // namespace bm::publish
