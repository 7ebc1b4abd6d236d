// The publisher's side of the manifest signature: hashes an update archive
// and signs the manifest text that the updater verifies. Linux only.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "publish/keys.h"

namespace bm::publish {

// The fields the game passes to the updater along with the archive.
struct Manifest {
  std::string version;
  std::string filename;
  std::string sha256;         // lower-case hex
  std::string signature_hex;  // lower-case hex, 1024 digits for a 4096-bit key
};

// RSASSA-PKCS1-v1_5 / SHA-256 signature of `text` with `key`, as lower-case
// hex.
Result<std::string> sign_text(EVP_PKEY* key, std::string_view text);

// Hashes the archive and signs the manifest for it with the unencrypted
// private key in `private_key_pem`. Refuses an empty version or filename, and
// a line feed in either: the signed text is line-based, so a line feed would
// let other field values give the same text.
Result<Manifest> sign_archive(Platform& os, std::string_view private_key_pem,
                              const std::string& version, const std::string& filename,
                              const Path& archive);

// "version=...", "filename=...", "sha256=...", "signature_hex=..." lines.
std::string manifest_lines(const Manifest& manifest);
// One JSON object with the same four members, ended by a line feed.
std::string manifest_json(const Manifest& manifest);
// Reads either form back. Unknown names are refused, so a typing slip in a
// hand-edited manifest cannot pass as the default.
Result<Manifest> parse_manifest(std::string_view text);

void append_json_string(std::string& out, std::string_view text);

struct SignOptions {
  KeySource key;  // none in the two-step modes
  PassphraseSource passphrase;
  std::string version;
  std::string filename;
  std::string archive;
  bool json = false;
  bool print_digest = false;                  // step one: what an external signer signs
  bool print_text = false;                    // likewise, the text itself
  std::optional<std::string> signature_file;  // step two: its signature, raw or hex
  std::optional<std::string> public_key;      // checks the signature against it...
  std::optional<std::string> updater;         // ...or against this updater's key
};

// Prints the manifest (or, in step one, the manifest text's digest) to
// `out`; errors go to `err`. Nothing is printed for a signature that does not
// verify against the key given to check it. Exit code 0, or 1 on a failure.
int sign_command(Platform& os, const SignOptions& options, std::ostream& out, std::ostream& err);

}  // namespace bm::publish
