/*
 * Checks RSA signatures given as hex text, over either a manifest's fields or arbitrary text. Both
 * routes parse the PEM key, decode the hex, hash the message with SHA-256 and hand all three to
 * one shared check, returning at the first step that fails. They differ in error texts, and the
 * manifest route also rejects empty fields and logs its success. No state is kept between calls,
 * so the key is parsed anew each time.
 */
#include "verify/signature.h"

#include <algorithm>
#include <span>

#include "base/text.h"
#include "crypto/crypto.h"
#include "verify/public_key.h"

namespace bm {

namespace {

// The byte as the character U+0000..U+00FF, in UTF-8.
std::string latin1_char_text(unsigned char byte) {
  if (byte < 0x80) return std::string(1, static_cast<char>(byte));
  // Splits the byte into its top two and low six bits: 0xE9 becomes 0xC3 0xA9.
  return {static_cast<char>(0xc0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3f))};
}

// The size and range checks come first so that every backend judges the same
// inputs; the library then checks the encoded message.
bool signature_verifies(const RsaPublicKey& key, const Sha256Digest& digest,
                        std::span<const std::uint8_t> signature) {
  // Room for 0x00 0x01, eight 0xFF, 0x00, the 19-byte DigestInfo prefix and
  // the digest.
  constexpr std::size_t kMinModulusBytes = 62;
  const std::size_t k = key.modulus.size();
  if (k < kMinModulusBytes || signature.size() != k) return false;
  // At equal lengths, comparing from the first byte orders the two as big-endian integers. A
  // signature equal to the modulus is refused too.
  const bool below_modulus = std::lexicographical_compare(signature.begin(), signature.end(),
                                                          key.modulus.begin(), key.modulus.end());
  if (!below_modulus) return false;
  return rsa_pkcs1_sha256_verify(key, digest, signature);
}

}  // namespace

Status verify_manifest_signature(Log* log, const std::string& version, const std::string& filename,
                                 const std::string& sha256, const std::string& signature_hex) {
  return verify_manifest_signature_with_key(log, kEmbeddedPublicKeyPem, version, filename, sha256,
                                            signature_hex);
}

Status verify_manifest_signature_with_key(Log* log, std::string_view public_key_pem,
                                          const std::string& version, const std::string& filename,
                                          const std::string& sha256,
                                          const std::string& signature_hex) {
  // Only emptiness is tested here; the form of sha256 is not checked, and its characters go into
  // the signed text exactly as given.
  if (version.empty() || filename.empty() || sha256.empty() || signature_hex.empty()) {
    return Error{"signature verification refused: empty manifest field"};
  }
  Result<RsaPublicKey> key = parse_public_key_pem(public_key_pem);
  if (!key.ok()) return Error{"embedded public key parse failed: " + key.error()};
  Result<std::vector<std::uint8_t>> signature = decode_signature_hex(signature_hex);
  if (!signature.ok()) return Error{"signature hex decode failed: " + signature.error()};
  Result<Sha256Digest> digest = sha256_of(signed_manifest_text(version, filename, sha256));
  if (!digest.ok()) return Error{"signature check failed: " + digest.error()};
  if (!signature_verifies(key.value(), digest.value(), signature.value())) {
    return Error{"manifest signature INVALID for version=" + version + " filename=" + filename +
                 " \u2014 refusing to apply"};
  }
  log_line(log, "  signature:   OK");
  return success();
}

// Empty arguments get no check of their own: empty text is hashed like any other, and an empty
// signature decodes to zero bytes, which then fails the length comparison.
Status verify_text_signature_with_key(std::string_view public_key_pem, std::string_view text,
                                      std::string_view signature_hex) {
  Result<RsaPublicKey> key = parse_public_key_pem(public_key_pem);
  if (!key.ok()) return Error{"public key parse failed: " + key.error()};
  Result<std::vector<std::uint8_t>> signature = decode_signature_hex(signature_hex);
  if (!signature.ok()) return Error{"signature hex decode failed: " + signature.error()};
  Result<Sha256Digest> digest = sha256_of(text);
  if (!digest.ok()) return Error{"signature check failed: " + digest.error()};
  if (!signature_verifies(key.value(), digest.value(), signature.value())) {
    return Error{"signature INVALID"};
  }
  return success();
}

std::string signed_manifest_text(std::string_view version, std::string_view filename,
                                 std::string_view sha256) {
  std::string text;
  // The fixed characters take 11 bytes, 9 around the platform word and 2 closing line feeds, so
  // the appends never outgrow the reserve.
  text.reserve(version.size() + filename.size() + sha256.size() + 12);
  // Version 1.2 and filename a.zip give "1.2\nwindows\na.zip\n", then the hash line. Changing a
  // single byte here makes existing signatures fail.
  text.append(version).append("\nwindows\n").append(filename).append("\n");
  text.append(sha256).append("\n");
  return text;
}

Result<std::vector<std::uint8_t>> decode_signature_hex(std::string_view text) {
  // An even length keeps text[i + 1] in range below. Empty text passes and yields no bytes.
  if (text.size() % 2 != 0) return Error{"odd hex length " + std::to_string(text.size())};
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit_value(text[i]);
    const int low = hex_digit_value(text[i + 1]);
    if (high < 0 || low < 0) {
      // The high digit is looked at first, so when both are bad the earlier character is the one
      // reported.
      const char bad = high < 0 ? text[i] : text[i + 1];
      return Error{"invalid hex character: " + latin1_char_text(static_cast<unsigned char>(bad))};
    }
    // "a7" gives 10 and 7, hence 160 | 7 = 0xA7.
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

}  // namespace bm
