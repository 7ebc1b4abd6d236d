// The updater's public key: PEM text holding a DER SubjectPublicKeyInfo of an
// RSA key, parsed and checked on every run.
#pragma once

#include <string_view>

#include "base/result.h"
#include "verify/crypto.h"

namespace bm {

// The key built into this updater: PEM text without its final line feed.
extern const char kEmbeddedPublicKeyPem[];

// Parses "-----BEGIN PUBLIC KEY-----" PEM text (a final line break may follow
// the END line) and accepts the key only if it is rsaEncryption with NULL
// parameters, the modulus is odd and at most 4096 bits, and the exponent is
// odd, at least 2, at most 2^33 - 1 and below the modulus. Error texts:
//   "SPKI cryptographic key data malformed"    bad key values or parameters,
//                                             or a malformed RSAPublicKey
//   "unknown/unsupported algorithm OID: {oid}" {oid} in dotted decimal
//   "AlgorithmIdentifier parameters missing"
//   "ASN.1 error: {detail}"                    PEM, base64 or DER structure
Result<RsaPublicKey> parse_public_key_pem(std::string_view pem);

}  // namespace bm
