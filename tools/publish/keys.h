// The studio's keys: generating a pair, reading a private key without a
// terminal, and the public key's fingerprint, whether it comes from a PEM
// file or from inside a built updater. Linux only.
#pragma once

#include <openssl/evp.h>

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace bm::publish {

inline constexpr int kKeyBits = 4096;

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using OwnedKey = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// Where a private key's PEM text comes from: a file, standard input ("-") or
// an environment variable. Exactly one is set.
struct KeySource {
  std::optional<std::string> file;
  std::optional<std::string> env;
  std::string describe() const;
};

// Where the passphrase of an encrypted key comes from; none of them means
// "ask on the terminal", which only happens when standard input is one.
struct PassphraseSource {
  std::optional<std::string> env;
  std::optional<std::string> file;  // its first line
  bool may_prompt = false;
};

// Everything on standard input.
Result<std::string> read_standard_input();

// The PEM text from `source` (a file, "-" for standard input, or a variable).
Result<std::string> read_key_text(Platform& os, const KeySource& source);

// A 4096-bit RSA private key from PEM text (PKCS#8, encrypted PKCS#8 or
// PKCS#1). An encrypted key takes its passphrase from `passphrase`; with
// none given and no terminal the error says how to give one. A public key
// is refused with a hint.
Result<OwnedKey> parse_private_key(Platform& os, std::string_view pem,
                                   const PassphraseSource& passphrase);

// The public half of the key in `pem` as `openssl pkey -pubout` writes it.
// A private key is refused: the tools that take a public key run where the
// private one must not be, and the error says how to get the public half.
Result<std::string> public_key_pem_of(std::string_view pem, const std::string& what);

// The public key as `openssl pkey -pubout` writes it (PEM, final line feed).
Result<std::string> public_pem(EVP_PKEY* key);

// The PEM text of the public key a built updater embeds (Linux or Windows
// build): the one "PUBLIC KEY" block in its bytes.
Result<std::string> embedded_public_key(const std::string& binary, const std::string& what);

// The SHA-256 of the DER SubjectPublicKeyInfo, as lower-case hex: what
//   openssl pkey -pubin -in public.pem -outform DER | sha256sum
// prints.
Result<std::string> fingerprint(EVP_PKEY* key);
Result<std::string> public_pem_fingerprint(std::string_view public_pem_text);

// The public key PEM from a file that is a PEM public key or a built updater;
// for messages, `what` names the file.
Result<std::string> public_key_from_file(Platform& os, const std::string& path, bool allow_binary);

struct KeygenOptions {
  std::string private_out;
  std::string public_out;
  PassphraseSource passphrase;  // encrypts the private key when one is given
  bool encrypt = false;         // ask for a passphrase on the terminal
};

// Writes a new 4096-bit pair: the private key with mode 0600 (AES-256
// encrypted PKCS#8 when a passphrase is given), the public key in `openssl pkey
// -pubout` form. Refuses to overwrite either file. Prints both paths and the
// fingerprint.
int keygen_command(Platform& os, const KeygenOptions& options, std::ostream& out,
                   std::ostream& err);

struct KeyInfoOptions {
  std::vector<std::string> files;
  PassphraseSource passphrase;
};

// "{fingerprint}  {file}" for each PEM key (public or private) or built
// updater. With several files, exit code 1 when the fingerprints differ.
int key_info_command(Platform& os, const KeyInfoOptions& options, std::ostream& out,
                     std::ostream& err);

}  // namespace bm::publish
