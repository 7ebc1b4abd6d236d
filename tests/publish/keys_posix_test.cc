// keygen and key-info through the real binary: the fingerprint must be the
// same whether it is taken from the public key, the private key (encrypted or
// not) or the updater that embeds the key, so a pipeline can prove they match.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/capture.h"
#include "support/test_util.h"

namespace bm::publish {
namespace {

using Args = std::vector<std::string>;

test::Captured publish(const Args& args, const test::CaptureInput& input = {}) {
  return test::run_captured(BM_PUBLISH_EXE, args, input);
}

const std::string kKeys = std::string(BM_SOURCE_DIR) + "/keys/";

// What openssl itself prints for the key's DER form.
std::string openssl_fingerprint(const std::string& public_pem) {
  const test::Captured r = test::run_shell("openssl pkey -pubin -in '" + public_pem +
                                           "' -outform DER | sha256sum | cut -c1-64");
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out.substr(0, 64);
}

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The development key, encrypted, as a studio would keep its own.
    const test::Captured r = test::run_shell(
        "openssl pkey -in '" + kKeys + "dev-private.pem' -aes256 -passout 'pass:" + kPassphrase +
        "' -out '" + encrypted_.text() + "'");
    ASSERT_EQ(r.code, 0) << r.err;
  }
  static constexpr const char* kPassphrase = "correct horse";
  test::TempDir dir_;
  Path encrypted_ = dir_ / "encrypted.pem";
};

TEST_F(KeysTest, KeyInfoIsTheSameForEveryFormOfOneKey) {
  const std::string expected = openssl_fingerprint(kKeys + "dev-public.pem");
  ASSERT_EQ(expected.size(), 64u);
  const struct {
    std::string file;
    std::vector<test::EnvOverride> env;
    Args extra;
  } kCases[] = {
      {kKeys + "dev-public.pem", {}, {}},
      {kKeys + "dev-private.pem", {}, {}},
      {encrypted_.text(), {{"KEY_PASS", kPassphrase}}, {"--passphrase-env", "KEY_PASS"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    Args args = {"key-info", c.file};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const test::Captured r = publish(args, test::stdin_closed(c.env));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, expected + "  " + c.file + "\n");
  }
}

// The built updater holds the configured key: key-info on both agrees with
// the fingerprint the configuration printed, and exits 0 only when they match.
TEST_F(KeysTest, KeyInfoOfTheUpdaterMatchesTheConfiguredKey) {
  const std::string configured = BM_PUBLIC_KEY_FINGERPRINT;
  ASSERT_EQ(configured, openssl_fingerprint(BM_PUBLIC_KEY_FILE));
  test::Captured r = publish({"key-info", BM_PUBLIC_KEY_FILE, BM_UPDATER_EXE});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            configured + "  " BM_PUBLIC_KEY_FILE "\n" + configured + "  " BM_UPDATER_EXE "\n");

  // Another key does not match the updater.
  const test::Captured other = test::run_shell(
      "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 2>/dev/null | "
      "openssl pkey -pubout -out '" +
      (dir_ / "other.pem").text() + "'");
  ASSERT_EQ(other.code, 0) << other.err;
  r = publish({"key-info", (dir_ / "other.pem").text(), BM_UPDATER_EXE});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "brackmoss-publish key-info: the keys differ\n");
}

TEST_F(KeysTest, KeyInfoRefusals) {
  test::write_file(dir_ / "notes.txt", "not a key\n");
  const struct {
    std::string file;
    std::string err;
  } kCases[] = {
      {(dir_ / "notes.txt").text(),
       (dir_ / "notes.txt").text() +
           " is neither a PEM key nor a built updater (expected -----BEGIN PUBLIC KEY----- or "
           "-----BEGIN PRIVATE KEY-----)"},
      {BM_SLEEPER_EXE, std::string(BM_SLEEPER_EXE) +
                           " holds no embedded public key; is it a build of brackmoss-updater?"},
      {encrypted_.text(),
       encrypted_.text() +
           ": the private key is encrypted and there is no terminal to ask on; give its "
           "passphrase with --passphrase-env VAR or --passphrase-file FILE"},
      {(dir_ / "missing.pem").text(),
       "read " + (dir_ / "missing.pem").text() + ": " + os_error_text(2)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    const test::Captured r = publish({"key-info", c.file}, test::stdin_closed());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "brackmoss-publish key-info: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// A new pair: the private key readable by its owner only and encrypted with
// the passphrase given, the public key in the form the build takes, the
// fingerprint printed; a second run refuses to overwrite either.
TEST_F(KeysTest, KeygenWritesAnEncryptedPairOnce) {
  const Path priv = dir_ / "studio-private.pem";
  const Path pub = dir_ / "studio-public.pem";
  test::write_file(dir_ / "pass.txt", "s3cret words\n");
  const Args args = {"keygen",
                     "--private",
                     priv.text(),
                     "--public",
                     pub.text(),
                     "--passphrase-file",
                     (dir_ / "pass.txt").text()};
  test::Captured r = publish(args, test::stdin_closed());
  ASSERT_EQ(r.code, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(priv.text().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string private_text = test::read_file(priv);
  EXPECT_EQ(private_text.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
  const std::string public_text = test::read_file(pub);
  EXPECT_EQ(public_text.size(), 800u) << "the 799-character form and its line feed";
  const std::string print = openssl_fingerprint(pub.text());
  EXPECT_EQ(r.out, "private key: " + priv.text() +
                       " (mode 0600, encrypted; keep it offline)\npublic key:  " + pub.text() +
                       " (build the updater with it)\nfingerprint: " + print + "\n");
  // openssl opens it with the same passphrase.
  EXPECT_EQ(
      test::run_shell("openssl pkey -in '" + priv.text() + "' -passin pass:'s3cret words' -noout")
          .code,
      0);

  r = publish(args, test::stdin_closed());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "brackmoss-publish keygen: " + priv.text() +
                       " already exists; refusing to overwrite a key\n");
  EXPECT_EQ(test::read_file(priv), private_text);
  EXPECT_EQ(test::read_file(pub), public_text);

  // --encrypt without a passphrase source and without a terminal.
  r = publish({"keygen", "--private", (dir_ / "b.pem").text(), "--public", (dir_ / "b.pub").text(),
               "--encrypt"},
              test::stdin_closed());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "brackmoss-publish keygen: --encrypt needs a passphrase and there is no terminal to "
            "ask on; give its passphrase with --passphrase-env VAR or --passphrase-file FILE\n");
  EXPECT_FALSE(test::file_exists(dir_ / "b.pem"));
}

}  // namespace
}  // namespace bm::publish
