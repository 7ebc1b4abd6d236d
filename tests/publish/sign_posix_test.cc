/*
 * Checks that signing an archive gives the same manifest, byte for byte, by whichever route the
 * key or the signature arrives. The fixture writes a small archive with fixed content, whose
 * digest and signature are known in advance from the shared test vectors. The first tests call the
 * signing function in process; the later ones run the built command and compare its exit code,
 * standard output and standard error. Comparing with a stored signature works because RSA signing
 * with PKCS #1 v1.5 padding is deterministic: the same key and text give the same bytes. Several
 * tests also need a shell and the openssl command line, both to encrypt the key and to act as an
 * outside signer.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "crypto/crypto.h"
#include "publish/sign.h"
#include "support/capture.h"
#include "support/test_util.h"
#include "verify/digest.h"
#include "verify/signature.h"
#include "verify/signature_vectors.inc"

namespace bm::publish {
namespace {

namespace v = test::vectors;

class SignTest : public ::testing::Test {
 protected:
  // The nine bytes written here are what v::kSha256 and v::kGenuine were computed for; with other
  // content the comparisons against those vectors fail.
  void SetUp() override { test::write_file(archive_, "brackmoss"); }
  // The command tests pass this path, while the in-process tests pass the PEM text that
  // dev_private_key() reads from it.
  std::string key_path() const { return std::string(BM_SOURCE_DIR) + "/keys/dev-private.pem"; }
  std::string dev_private_key() { return test::read_file(Path(key_path())); }

  test::TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialized in the order of
  // their declaration.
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

  // The escapes are UTF-8 for a Greek beta in the version and a u with diaeresis in the file name.
  // No stored signature exists for these fields, so the result is checked with the updater's
  // verification function instead.
  Result<Manifest> unicode =
      sign_archive(test::real_os(), dev_private_key(), "2.4 \xce\xb2", "\xc3\xbc.zip", archive_);
  ASSERT_TRUE(unicode.ok()) << unicode.error();
  Status verified = verify_manifest_signature_with_key(nullptr, v::kDevPublicKeyPem, "2.4 \xce\xb2",
                                                       "\xc3\xbc.zip", unicode.value().sha256,
                                                       unicode.value().signature_hex);
  EXPECT_TRUE(verified.ok()) << verified.error();
}

// The signed text joins its fields with line feeds, with the word "windows" after the version. If
// line feeds were allowed, version "1\nwindows" with file "a.zip" would give the same text as
// version "1" with file "windows\na.zip", and one signature would fit both.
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
  // A public key is well-formed PEM too, so the test expects a message that names the mix-up
  // instead of a general parse error.
  Result<Manifest> public_key =
      sign_archive(test::real_os(), v::kDevPublicKeyPem, "1", "a.zip", archive_);
  ASSERT_FALSE(public_key.ok());
  EXPECT_EQ(public_key.error(),
            "sign: this is a public key; signing needs the private key it belongs to");
}

// Runs the built command, by default with a default-constructed input, and returns exit code and
// both output streams separately, so a test can check that a failure leaves standard output empty.
test::Captured publish(const std::vector<std::string>& args, const test::CaptureInput& input = {}) {
  return test::run_captured(BM_PUBLISH_EXE, args, input);
}

TEST_F(SignTest, CommandPrintsLinesOrJson) {
  test::Captured r = publish({"sign", "--key", key_path(), "--version", v::kVersion, "--filename",
                              v::kFilename, archive_.text()});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, std::string("version=2.3.1\nfilename=update-2.3.1.zip\nsha256=") + v::kSha256 +
                       "\nsignature_hex=" + v::kGenuine + "\n");
  EXPECT_EQ(r.err, "");

  // The file name holds quotes, a backslash and a tab, the characters JSON needs escaped. The
  // archive path stands between the options this time, so their order is shown not to matter.
  r = publish({"sign", "--json", "--filename", "a \"b\"\\\t.zip", "--version", "2", archive_.text(),
               "--key", key_path()});
  EXPECT_EQ(r.code, 0);
  const std::string& text = r.out;
  const std::string head = std::string("{\"version\": \"2\", \"filename\": \"a \\\"b\\\"\\\\") +
                           "\\u0009.zip\", \"sha256\": \"" + v::kSha256 +
                           "\", \"signature_hex\": \"";
  EXPECT_EQ(text.substr(0, head.size()), head);
  // After the known head come 1024 hex digits, two for each of the 512 signature bytes, and the
  // three closing characters. Only the length of the signature is checked, as there is no stored
  // one for these fields.
  EXPECT_EQ(text.size(), head.size() + 1024 + 3);
  EXPECT_EQ(text.substr(text.size() - 3), "\"}\n");
}

TEST_F(SignTest, CommandReportsFailures) {
  // The file is never created. Error 2 is "no such file" on POSIX systems, and the expected
  // wording comes from os_error_text, so it is not spelled out here.
  const Path missing = dir_ / "missing.zip";
  const test::Captured r = publish(
      {"sign", "--key", key_path(), "--version", "1", "--filename", "a.zip", missing.text()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "brackmoss-publish sign: read " + missing.text() + ": " + os_error_text(2) + "\n");
  EXPECT_EQ(r.out, "");
}

// The same manifest whichever way the key arrives, none of them needing a
// terminal: a file, standard input, a variable; encrypted, with its
// passphrase from a variable or a file while standard input is closed.
TEST_F(SignTest, KeyWithoutATerminal) {
  const Path encrypted = dir_ / "encrypted.pem";
  ASSERT_EQ(test::run_shell("openssl pkey -in '" + key_path() +
                            "' -aes256 -passout pass:hunter2 -out '" + encrypted.text() + "'")
                .code,
            0);
  // The file ends in a line feed while the variable used below holds the bare word. Both must
  // decrypt the key, so the line ending must not count as part of the passphrase.
  test::write_file(dir_ / "pass.txt", "hunter2\n");
  const std::string expected = std::string("version=2.3.1\nfilename=update-2.3.1.zip\nsha256=") +
                               v::kSha256 + "\nsignature_hex=" + v::kGenuine + "\n";
  using Args = std::vector<std::string>;
  const struct {
    const char* what;
    Args args;
    // The closed standard input in the encrypted cases means the passphrase can come only from the
    // named variable or file.
    test::CaptureInput input;
  } kCases[] = {
      {"file", {"--key", key_path()}, {}},
      {"stdin", {"--key", "-"}, test::stdin_text(dev_private_key())},
      {"variable",
       {"--key-env", "STUDIO_KEY"},
       test::with_env({{"STUDIO_KEY", dev_private_key()}})},
      {"encrypted, passphrase variable",
       {"--key", encrypted.text(), "--passphrase-env", "STUDIO_PASS"},
       test::stdin_closed({{"STUDIO_PASS", "hunter2"}})},
      {"encrypted in a variable, passphrase file",
       {"--key-env", "STUDIO_KEY", "--passphrase-file", (dir_ / "pass.txt").text()},
       test::stdin_closed({{"STUDIO_KEY", test::read_file(encrypted)}})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Args args = {"sign", "--version", v::kVersion, "--filename", v::kFilename, archive_.text()};
    // The options of the case go behind the archive path, and the rest of the command line is the
    // same for all cases. That is why one expected text serves for each of them.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const test::Captured r = publish(args, c.input);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, expected);
  }

  // Each case fails before a signature exists, so the loop below expects exit code 1 and nothing
  // on standard output. std::nullopt stands for a variable that is not set, which keeps the result
  // independent of the environment the tests run in.
  const struct {
    const char* what;
    Args args;
    test::CaptureInput input;
    // Holds only the part of the message that differs; the loop adds the command prefix and the
    // final line feed.
    std::string err;
  } kRefusals[] = {
      {"no passphrase, stdin closed",
       {"--key", encrypted.text()},
       test::stdin_closed(),
       "key from " + encrypted.text() +
           ": the private key is encrypted and there is no terminal to ask on; give its "
           "passphrase with --passphrase-env VAR or --passphrase-file FILE"},
      {"wrong passphrase",
       {"--key", encrypted.text(), "--passphrase-env", "STUDIO_PASS"},
       test::with_env({{"STUDIO_PASS", "hunter3"}}),
       "key from " + encrypted.text() +
           ": the private key does not decrypt with the given passphrase"},
      {"passphrase variable unset",
       {"--key", encrypted.text(), "--passphrase-env", "STUDIO_PASS"},
       test::with_env({{"STUDIO_PASS", std::nullopt}}),
       "key from " + encrypted.text() + ": the passphrase variable STUDIO_PASS is not set"},
      {"key variable unset",
       {"--key-env", "STUDIO_KEY"},
       test::with_env({{"STUDIO_KEY", std::nullopt}}),
       "the key variable STUDIO_KEY is not set or empty"},
      {"public key",
       {"--key", std::string(BM_SOURCE_DIR) + "/keys/dev-public.pem"},
       {},
       "key from " + std::string(BM_SOURCE_DIR) +
           "/keys/dev-public.pem: this is a public key; signing needs the private key it "
           "belongs to"},
  };
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.what);
    Args args = {"sign", "--version", v::kVersion, "--filename", v::kFilename, archive_.text()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const test::Captured r = publish(args, c.input);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "brackmoss-publish sign: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// An HSM or key service signs outside: step one gives the manifest text and
// its digest, openssl stands in for the signer (signing the text, or the
// bare digest), and step two attaches the signature, raw or hex, checked
// first: the result is the manifest a local key gives.
TEST_F(SignTest, TwoStepSigningWithAnExternalSigner) {
  using Args = std::vector<std::string>;
  const Args fields = {"--version", v::kVersion, "--filename", v::kFilename, archive_.text()};
  // Builds a full command line around the options of one step: "--print-text" becomes sign,
  // --print-text, then the version, file name and archive. The arguments are taken by value, so
  // the caller's list is not changed, and both steps are sure to describe the same fields.
  auto with = [&fields](Args args) {
    args.insert(args.begin(), "sign");
    args.insert(args.end(), fields.begin(), fields.end());
    return args;
  };
  const test::Captured text = publish(with({"--print-text"}));
  ASSERT_EQ(text.code, 0) << text.err;
  // The output must be the signed text and nothing more. It is written to a file and signed as it
  // stands, so one added line feed would already give another signature.
  EXPECT_EQ(text.out, signed_manifest_text(v::kVersion, v::kFilename, v::kSha256));
  const test::Captured digest = publish(with({"--print-digest"}));
  ASSERT_EQ(digest.code, 0) << digest.err;
  // The digest is computed from the text the command printed, which ties the two outputs to each
  // other.
  Result<Sha256Digest> expected_digest = sha256_of(text.out);
  ASSERT_TRUE(expected_digest.ok());
  EXPECT_EQ(digest.out, lower_hex(expected_digest.value()) + "\n");
  const test::Captured json = publish(with({"--print-digest", "--json"}));
  EXPECT_EQ(json.out, "{\"manifest_text\": \"2.3.1\\u000awindows\\u000aupdate-2.3.1.zip\\u000a" +
                          std::string(v::kSha256) + "\\u000a\", \"manifest_sha256\": \"" +
                          digest.out.substr(0, 64) + "\"}\n");

  test::write_file(dir_ / "manifest.txt", text.out);
  // What a key service is handed when it signs a digest.
  test::write_file(dir_ / "digest.bin",
                   std::string(expected_digest.value().begin(), expected_digest.value().end()));
  const std::string dir = dir_.path().text();
  // The first command hashes and signs the text. The second gets the 32 digest bytes and, told
  // that they are SHA-256, pads them the same way, so both signatures are equal. The last one
  // turns the raw signature into one line of hex; -v stops od from shortening repeated rows to an
  // asterisk, and tr removes the spaces and line breaks.
  const std::string script = "cd '" + dir + "' && " + "openssl dgst -sha256 -sign '" + key_path() +
                             "' -out text.sig manifest.txt && "
                             "openssl pkeyutl -sign -inkey '" +
                             key_path() +
                             "' -pkeyopt digest:sha256 -in digest.bin -out digest.sig && "
                             "od -An -v -tx1 text.sig | tr -d ' \\n' > text.hex";
  const test::Captured signer = test::run_shell(script);
  ASSERT_EQ(signer.code, 0) << signer.err;

  const std::string expected = std::string("version=2.3.1\nfilename=update-2.3.1.zip\nsha256=") +
                               v::kSha256 + "\nsignature_hex=" + v::kGenuine + "\n";
  const std::string public_key = std::string(BM_SOURCE_DIR) + "/keys/dev-public.pem";
  // Two raw files of 512 bytes and one of 1024 hex digits; the command has to tell the forms apart
  // without an option that names them.
  for (const char* signature : {"text.sig", "digest.sig", "text.hex"}) {
    SCOPED_TRACE(signature);
    const test::Captured r =
        publish(with({"--signature-file", dir + "/" + signature, "--public-key", public_key}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, expected);
  }

  // A signature over other fields is refused before anything is printed.
  const test::Captured wrong =
      publish({"sign", "--signature-file", dir + "/text.sig", "--public-key", public_key,
               "--version", "2.3.2", "--filename", v::kFilename, archive_.text()});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err, "brackmoss-publish sign: the signature does not verify against the key of " +
                           public_key +
                           ": manifest signature INVALID for version=2.3.2 "
                           "filename=update-2.3.1.zip \xE2\x80\x94 refusing to apply\n");
  // These four characters are valid hex, yet they fit neither accepted length, so the message is
  // about the size and not about a failed verification.
  test::write_file(dir_ / "short.sig", "abcd");
  const test::Captured short_sig =
      publish(with({"--signature-file", dir + "/short.sig", "--public-key", public_key}));
  EXPECT_EQ(short_sig.code, 1);
  EXPECT_EQ(short_sig.err, "brackmoss-publish sign: signature " + dir +
                               "/short.sig holds 4 bytes: expected the 512 bytes of a 4096-bit "
                               "RSA signature, raw or as 1024 hex digits\n");
}

}  // namespace
}  // namespace bm::publish
