#include "verify/signature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "verify/digest.h"
#include "verify/public_key.h"
#include "verify/signature_vectors.inc"

namespace bm {
namespace {

namespace v = test::vectors;

std::string invalid_text(const std::string& version, const std::string& filename) {
  return "manifest signature INVALID for version=" + version + " filename=" + filename +
         " \u2014 refusing to apply";
}

// The check against the development key, whatever key this build embeds.
struct Outcome {
  std::string error;  // empty on success
  std::vector<std::string> log;
};
Outcome check(const std::string& version, const std::string& filename, const std::string& sha256,
              const std::string& signature_hex, std::string_view key_pem = v::kDevPublicKeyPem) {
  test::MemoryLog log;
  Status status = verify_manifest_signature_with_key(log.get(), key_pem, version, filename, sha256,
                                                     signature_hex);
  return {status.ok() ? "" : status.error(), log.lines()};
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string dev_modulus_hex() {
  Result<RsaPublicKey> key = parse_public_key_pem(v::kDevPublicKeyPem);
  EXPECT_TRUE(key.ok());
  return key.ok() ? lower_hex(key.value().modulus) : "";
}

TEST(SignedManifestText, IsFourLinesEndedByLineFeeds) {
  EXPECT_EQ(signed_manifest_text("2.3.1", "update-2.3.1.zip", v::kSha256),
            std::string("2.3.1\nwindows\nupdate-2.3.1.zip\n") + v::kSha256 + "\n");
}

TEST(ManifestSignature, GenuineSignaturesPassAndLogOk) {
  const struct {
    const char* name;
    std::string version;
    std::string signature_hex;
  } kCases[] = {
      {"genuine", v::kVersion, v::kGenuine},
      {"upper-case hex", v::kVersion, upper(v::kGenuine)},
      // Made by raw RSA over a hand-built encoding: proves the forged cases
      // below fail for their fault, not for the way they were made.
      {"raw RSA, correct encoding", v::kVersion, v::kRawCorrectEncoding},
      {"leading zero byte kept", v::kLeadingZeroVersion, v::kLeadingZeroSignature},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = check(c.version, v::kFilename, v::kSha256, c.signature_hex);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.log, std::vector<std::string>{"  signature:   OK"});
  }
}

// Anything but the exact signed fields under the exact encoding must give the
// one INVALID text, naming the version and filename as passed.
TEST(ManifestSignature, EveryAlteredManifestOrSignatureIsInvalid) {
  std::string flipped_sha256 = v::kSha256;
  flipped_sha256[10] = flipped_sha256[10] == '0' ? '1' : '0';
  const std::string n = dev_modulus_hex();
  const std::string zero_signature = v::kLeadingZeroSignature;
  struct Case {
    std::string name, version, filename, sha256, signature_hex;
  };
  std::vector<Case> cases = {
      {"version changed", "2.3.2", v::kFilename, v::kSha256, v::kGenuine},
      {"filename changed", v::kVersion, "update-2.3.1.zap", v::kSha256, v::kGenuine},
      {"sha256 changed", v::kVersion, v::kFilename, flipped_sha256, v::kGenuine},
      {"signed over upper-case sha256", v::kVersion, v::kFilename, v::kSha256,
       v::kOverUpperCaseSha256},
      {"signed with CR LF", v::kVersion, v::kFilename, v::kSha256, v::kOverCrLfLines},
      {"signed without final LF", v::kVersion, v::kFilename, v::kSha256, v::kWithoutFinalLineFeed},
      {"signed for another platform", v::kVersion, v::kFilename, v::kSha256, v::kOverOtherPlatform},
      {"511 bytes, leading zero dropped", v::kLeadingZeroVersion, v::kFilename, v::kSha256,
       zero_signature.substr(2)},
      {"513 bytes, zero byte added", v::kVersion, v::kFilename, v::kSha256,
       std::string("00") + v::kGenuine},
      {"signature equals n", v::kVersion, v::kFilename, v::kSha256, n},
      {"signature above n", v::kVersion, v::kFilename, v::kSha256, std::string(1024, 'f')},
      // Congruent to the genuine signature: only the check that s < n refuses it.
      {"genuine signature plus n", v::kVersion, v::kFilename, v::kSha256, v::kGenuinePlusModulus},
      {"signature zero", v::kVersion, v::kFilename, v::kSha256, std::string(1024, '0')},
  };
  for (const v::ForgedSignature& forged : v::kForged) {
    cases.push_back({forged.name, v::kVersion, v::kFilename, v::kSha256, forged.signature_hex});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = check(c.version, c.filename, c.sha256, c.signature_hex);
    EXPECT_EQ(outcome.error, invalid_text(c.version, c.filename));
    EXPECT_TRUE(outcome.log.empty());
  }
}

// The steps run in order and the first failure wins: an empty field is
// refused before the key is parsed or the hex looked at, and a bad key before
// the hex.
TEST(ManifestSignature, ChecksRunInOrder) {
  const std::string empty_refusal = "signature verification refused: empty manifest field";
  const char kBadKey[] = "-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----";
  const struct {
    const char* name;
    std::string version, filename, sha256, signature_hex, key;
    std::string error;
  } kCases[] = {
      {"empty version", "", "f", "s", "zz", kBadKey, empty_refusal},
      {"empty filename", "1", "", "s", "zz", kBadKey, empty_refusal},
      {"empty sha256", "1", "f", "", "zz", kBadKey, empty_refusal},
      {"empty signature", "1", "f", "s", "", kBadKey, empty_refusal},
      {"white space is not empty", " ", "f", "s", "zz", kBadKey,
       "embedded public key parse failed: ASN.1 error: PEM label \"RSA PUBLIC KEY\", expected "
       "\"PUBLIC KEY\""},
      {"odd hex", "1", "f", "s", std::string(1023, 'a'), v::kDevPublicKeyPem,
       "signature hex decode failed: odd hex length 1023"},
      {"bad hex", "1", "f", "s", "00g0", v::kDevPublicKeyPem,
       "signature hex decode failed: invalid hex character: g"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = check(c.version, c.filename, c.sha256, c.signature_hex, c.key);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_TRUE(outcome.log.empty());
  }
}

TEST(DecodeSignatureHex, DecodesEitherCase) {
  Result<std::vector<std::uint8_t>> bytes = decode_signature_hex("00aBCd9f");
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(bytes.value(), (std::vector<std::uint8_t>{0x00, 0xab, 0xcd, 0x9f}));
}

TEST(DecodeSignatureHex, ErrorsNameLengthOrFirstBadByte) {
  const struct {
    std::string text, error;
  } kCases[] = {
      {"abc", "odd hex length 3"},
      {"zz!", "odd hex length 3"},  // the length is checked before any character
      {"a\xc3\xa9", "odd hex length 3"},
      {"0g", "invalid hex character: g"},
      {"g0z0", "invalid hex character: g"},
      {"00 0", "invalid hex character:  "},
      {"0ax0g0", "invalid hex character: x"},
      // A byte of a multi-byte character shows as the Latin-1 character of
      // that number: the lead byte 0xC3 of "é" is "Ã".
      {"00\xc3\xa9", "invalid hex character: \xc3\x83"},
      {std::string("0\0", 2), std::string("invalid hex character: \0", 24)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Result<std::vector<std::uint8_t>> bytes = decode_signature_hex(c.text);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error(), c.error);
  }
}

// The key this build embeds is the check's only key: it must parse, and a
// build with the development key accepts the development signatures.
TEST(EmbeddedKey, ParsesAsA4096BitKey) {
  EXPECT_EQ(std::string(kEmbeddedPublicKeyPem).size(), 799u);
  Result<RsaPublicKey> key = parse_public_key_pem(kEmbeddedPublicKeyPem);
  ASSERT_TRUE(key.ok()) << key.error();
  ASSERT_EQ(key.value().modulus.size(), 512u);
  EXPECT_GE(key.value().modulus[0], 0x80);
}

TEST(EmbeddedKey, VerifiesDevelopmentSignaturesOnlyWhenItIsTheDevelopmentKey) {
  test::MemoryLog log;
  Status status =
      verify_manifest_signature(log.get(), v::kVersion, v::kFilename, v::kSha256, v::kGenuine);
  if (std::string(kEmbeddedPublicKeyPem) == v::kDevPublicKeyPem) {
    EXPECT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"  signature:   OK"});
  } else {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), invalid_text(v::kVersion, v::kFilename));
  }
}

}  // namespace
}  // namespace bm
