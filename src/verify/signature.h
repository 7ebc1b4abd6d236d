// The manifest signature check: the publisher's RSA signature over version,
// filename and sha256, verified with the public key built into the updater.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"

namespace bm {

// Succeeds and logs "  signature:   OK" only when `signature_hex` is a valid
// RSASSA-PKCS1-v1_5 / SHA-256 signature of the signed manifest text under the
// embedded key. Checks, in order: no field empty, the key parses, the hex
// decodes, the signature verifies; each failure has its own text, and every
// verification failure the one "manifest signature INVALID ..." text.
Status verify_manifest_signature(Log* log, const std::string& version, const std::string& filename,
                                 const std::string& sha256, const std::string& signature_hex);

// The same check with the public key given as PEM text, so tests and tools
// can verify against a key other than the embedded one.
Status verify_manifest_signature_with_key(Log* log, std::string_view public_key_pem,
                                          const std::string& version, const std::string& filename,
                                          const std::string& sha256,
                                          const std::string& signature_hex);

// Whether `signature_hex` is a valid RSASSA-PKCS1-v1_5 / SHA-256 signature
// of `text` under the PEM public key, by the checks the manifest gets. Errors:
// "public key parse failed: …", "signature hex decode failed: …",
// "signature check failed: …", and "signature INVALID" for every signature
// that does not verify.
Status verify_text_signature_with_key(std::string_view public_key_pem, std::string_view text,
                                      std::string_view signature_hex);

// The text the publisher signs: version, the platform word "windows",
// filename and sha256, each ended by one line feed.
std::string signed_manifest_text(std::string_view version, std::string_view filename,
                                 std::string_view sha256);

// Hex digits (either case) to bytes. Errors: "odd hex length {n}" (checked
// before any character) and "invalid hex character: {c}" for the first byte
// that is no digit, shown as the character with that code point (a byte of a
// multi-byte character appears as its Latin-1 character).
Result<std::vector<std::uint8_t>> decode_signature_hex(std::string_view text);

}  // namespace bm
