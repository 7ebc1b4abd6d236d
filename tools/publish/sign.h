// The publisher's side of the manifest signature: hashes an update archive
// and signs the manifest text that the updater verifies. Linux only.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace bm::publish {

// The fields the game passes to the updater along with the archive.
struct Manifest {
  std::string version;
  std::string filename;
  std::string sha256;         // lower-case hex
  std::string signature_hex;  // lower-case hex, 1024 digits for a 4096-bit key
};

// RSASSA-PKCS1-v1_5 / SHA-256 signature of `text` with the private key in
// `private_key_pem`, as lower-case hex. Refuses anything but a 4096-bit RSA
// key, since the updater embeds only such keys.
Result<std::string> sign_text(std::string_view private_key_pem, std::string_view text);

// Hashes the archive and signs the manifest for it. Refuses an empty version
// or filename, and a line feed in either: the signed text is line-based, so a
// line feed would let other field values give the same text.
Result<Manifest> sign_archive(Platform& os, std::string_view private_key_pem,
                              const std::string& version, const std::string& filename,
                              const Path& archive);

// "version=...", "filename=...", "sha256=...", "signature_hex=..." lines.
std::string manifest_lines(const Manifest& manifest);
// One JSON object with the same four members, ended by a line feed.
std::string manifest_json(const Manifest& manifest);

// `sign --key <private.pem> --version <v> --filename <name> [--json] <archive>`:
// prints the manifest to `out`; errors go to `err`. Exit code 0, 1 on a
// failure, 2 on a usage error.
int sign_command(Platform& os, const std::vector<std::string>& args, std::ostream& out,
                 std::ostream& err);

}  // namespace bm::publish
