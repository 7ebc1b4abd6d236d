// The manifest signature check: the publisher's RSA signature over version,
// filename and sha256, verified with the public key built into the updater.
#pragma once

#include <string>
#include <vector>

#include "driver/update_log.h"
#include "platform/result.h"

namespace bm {

// Succeeds and logs "  signature:   OK" only when `signature_hex` is a valid
// RSASSA-PKCS1-v1_5 / SHA-256 signature of the signed manifest text.
Status verify_manifest_signature(Log* log, const std::string& version, const std::string& filename,
                                 const std::string& sha256, const std::string& signature_hex);

}  // namespace bm
