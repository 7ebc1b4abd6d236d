/*
 * Tests the public key parser with keys assembled from parts. The builders work in layers:
 * integer() and der() encode values, spki() joins an algorithm and key bits, and pem() turns the
 * bytes into text. The first test holds the builders against the development key; the other two
 * feed the parser tables of keys, one that must be refused with an exact error and one that must
 * be accepted with an exact modulus and exponent.
 */
#include "verify/public_key.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "verify/signature_vectors.inc"

namespace bm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Uses the shortest length form, as DER demands: one byte below 128, 0x81 and one byte up to 255,
// 0x82 and two bytes above that. A content of 513 bytes gets 82 02 01. The longest content it can
// describe is 65535 bytes.
Bytes der(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string base64(const Bytes& data) {
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += 3) {
    std::uint32_t group = static_cast<std::uint32_t>(data[i]) << 16;
    if (i + 1 < data.size()) group |= static_cast<std::uint32_t>(data[i + 1]) << 8;
    if (i + 2 < data.size()) group |= data[i + 2];
    for (std::size_t j = 0; j < 4; ++j) {
      // Of a final group, one leftover byte yields two characters and two leftover bytes yield
      // three; "=" fills the rest. The single byte 0x01 becomes "AQ==".
      out.push_back(i + j <= data.size() ? kAlphabet[(group >> (18 - 6 * j)) & 63] : '=');
    }
  }
  return out;
}

// There is no line feed after the END line, because the result is compared with the development
// key's text as a whole.
std::string pem(const Bytes& spki, const std::string& label = "PUBLIC KEY") {
  std::string body = base64(spki);
  std::string out = "-----BEGIN " + label + "-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  return out + "-----END " + label + "-----";
}

// A signed INTEGER for an unsigned big-endian value: a zero byte in front when
// the top bit is set.
Bytes integer(Bytes value) {
  // An empty value becomes a single zero byte, since an INTEGER needs at least one content byte.
  // Zero bytes already in front are not stripped.
  if (value.empty() || (value[0] & 0x80u) != 0) value.insert(value.begin(), 0);
  return der(0x02, value);
}

const Bytes kRsaOid = der(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01});
const Bytes kEcOid = der(0x06, {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01});
const Bytes kNull = der(0x05, {});

// `key_bits` must begin with the bit string's count of unused bits, 0 for whole bytes; callers
// supply it so that a case can get it wrong.
Bytes spki(const Bytes& algorithm_fields, const Bytes& key_bits) {
  return der(0x30, cat({der(0x30, algorithm_fields), der(0x03, key_bits)}));
}
// Takes INTEGERs already encoded, which lets a case pass forms that integer() would not produce,
// such as a negative or non-minimal one.
Bytes rsa_spki_raw(const Bytes& n_der, const Bytes& e_der) {
  return spki(cat({kRsaOid, kNull}), cat({{0x00}, der(0x30, cat({n_der, e_der}))}));
}
Bytes rsa_spki(const Bytes& n, const Bytes& e) { return rsa_spki_raw(integer(n), integer(e)); }

RsaPublicKey dev_key() {
  Result<RsaPublicKey> key = parse_public_key_pem(test::vectors::kDevPublicKeyPem);
  EXPECT_TRUE(key.ok()) << key.error();
  return key.ok() ? key.value() : RsaPublicKey{};
}

TEST(PublicKeyPem, DevelopmentKeyParses) {
  RsaPublicKey key = dev_key();
  // 512 bytes are 4096 bits: the modulus comes back unsigned, without the zero byte DER puts in
  // front. integer() adds that byte again for the comparison below.
  EXPECT_EQ(key.modulus.size(), 512u);
  EXPECT_EQ(key.exponent, (Bytes{0x01, 0x00, 0x01}));
  // The test builder reproduces the file byte for byte, so the cases below
  // differ from a real key only where they say.
  EXPECT_EQ(pem(rsa_spki(key.modulus, key.exponent)), test::vectors::kDevPublicKeyPem);
}

TEST(PublicKeyPem, ErrorsNameTheFirstProblem) {
  const RsaPublicKey key = dev_key();
  const Bytes& n = key.modulus;
  const Bytes e = key.exponent;
  Bytes even_n = n;
  // Clearing the lowest bit makes the odd modulus even and leaves its length alone.
  even_n.back() &= 0xfe;
  // One more bit above 512 full bytes: 8 * 512 + 1 = 4097.
  Bytes n_4097_bits = cat({{0x01}, n});
  Bytes good = rsa_spki(n, e);
  // The outer length still counts the three bytes cut off, so the error concerns the whole
  // structure and not the exponent they belonged to.
  Bytes truncated(good.begin(), good.end() - 3);
  const std::string kMalformed = "SPKI cryptographic key data malformed";
  const std::string good_pem = pem(good);
  std::string bad_char_pem = good_pem;
  // The BEGIN line takes 27 characters with its line feed, so index 40 falls inside the first line
  // of base64.
  bad_char_pem[40] = '*';
  // Correct key bits, reused where only the algorithm part or the unused-bits count is to be
  // wrong.
  const Bytes rsa_key_bits = cat({{0x00}, der(0x30, cat({integer(n), integer(e)}))});

  // The substr cases cut whole marker lines: 27 characters for BEGIN with its line feed, 24 for
  // END. The negative modulus is n without its leading zero byte, so its top bit reads as a sign.
  // In the last case both numbers are 0x65, which is odd and small, leaving their equality as the
  // only fault.
  const struct {
    const char* name;
    std::string pem;
    std::string error;
  } kCases[] = {
      {"wrong label", pem(good, "RSA PUBLIC KEY"),
       "ASN.1 error: PEM label \"RSA PUBLIC KEY\", expected \"PUBLIC KEY\""},
      {"no BEGIN line", good_pem.substr(27), "ASN.1 error: PEM BEGIN line missing"},
      {"no END line", good_pem.substr(0, good_pem.size() - 24),
       "ASN.1 error: PEM END line missing"},
      {"bad base64", bad_char_pem, "ASN.1 error: invalid base64 character in PEM body"},
      {"truncated DER", pem(truncated), "ASN.1 error: SubjectPublicKeyInfo truncated"},
      {"data after the key", pem(cat({good, {0x00}})),
       "ASN.1 error: trailing data after SubjectPublicKeyInfo"},
      {"EC key", pem(spki(cat({kEcOid, kNull}), rsa_key_bits)),
       "unknown/unsupported algorithm OID: 1.2.840.10045.2.1"},
      {"parameters missing", pem(spki(kRsaOid, rsa_key_bits)),
       "AlgorithmIdentifier parameters missing"},
      {"parameters not NULL", pem(spki(cat({kRsaOid, kEcOid}), rsa_key_bits)), kMalformed},
      {"bit string with unused bits", pem(spki(cat({kRsaOid, kNull}), cat({{0x01}, rsa_key_bits}))),
       kMalformed},
      {"key is no RSAPublicKey", pem(spki(cat({kRsaOid, kNull}), {0x00, 0x05, 0x00})), kMalformed},
      {"three integers",
       pem(spki(cat({kRsaOid, kNull}),
                cat({{0x00}, der(0x30, cat({integer(n), integer(e), integer(e)}))}))),
       kMalformed},
      {"negative modulus", pem(rsa_spki_raw(der(0x02, n), integer(e))), kMalformed},
      {"non-minimal exponent", pem(rsa_spki_raw(integer(n), der(0x02, {0x00, 0x01, 0x00, 0x01}))),
       kMalformed},
      {"even modulus", pem(rsa_spki(even_n, e)), kMalformed},
      {"4097-bit modulus", pem(rsa_spki(n_4097_bits, e)), kMalformed},
      {"exponent 1", pem(rsa_spki(n, {0x01})), kMalformed},
      {"even exponent", pem(rsa_spki(n, {0x01, 0x00, 0x00})), kMalformed},
      {"exponent 2^33 + 1", pem(rsa_spki(n, {0x02, 0x00, 0x00, 0x00, 0x01})), kMalformed},
      {"exponent equals modulus", pem(rsa_spki({0x65}, {0x65})), kMalformed},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<RsaPublicKey> parsed = parse_public_key_pem(c.pem);
    // Stops the test if a key is accepted, as there is then no error text to compare; a wrong text
    // only fails its own case.
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(PublicKeyPem, AcceptsTheEdgesOfTheConditions) {
  const Bytes n = dev_key().modulus;
  // These sit just inside the limits of the table above: 2^33 - 1 against 2^33 + 1, and 3 against
  // 1. With the modulus 0x65 (101), the exponent 0x63 (99) is the largest odd number below it; 100
  // would be refused as even. The CR LF case also puts the whole base64 body on one line, so lines
  // longer than 64 characters must parse.
  const struct {
    const char* name;
    std::string pem;
    Bytes modulus, exponent;
  } kCases[] = {
      {"exponent 2^33 - 1",
       pem(rsa_spki(n, {0x01, 0xff, 0xff, 0xff, 0xff})),
       n,
       {0x01, 0xff, 0xff, 0xff, 0xff}},
      {"exponent 3", pem(rsa_spki(n, {0x03})), n, {0x03}},
      {"exponent just below a small modulus", pem(rsa_spki({0x65}, {0x63})), {0x65}, {0x63}},
      {"final line feed", pem(rsa_spki(n, {0x03})) + "\n", n, {0x03}},
      {"CR LF lines",
       "-----BEGIN PUBLIC KEY-----\r\n" + base64(rsa_spki(n, {0x03})) +
           "\r\n-----END PUBLIC KEY-----\r\n",
       n,
       {0x03}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<RsaPublicKey> parsed = parse_public_key_pem(c.pem);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    // Comparing both numbers shows that the key was read correctly, not merely accepted.
    EXPECT_EQ(parsed.value().modulus, c.modulus);
    EXPECT_EQ(parsed.value().exponent, c.exponent);
  }
}

}  // namespace
}  // namespace bm
