// The cryptography seam: SHA-256 and RSA signature verification from a
// system library. The build compiles exactly one backend (UPDATER_CRYPTO):
// crypto_openssl.cc over libcrypto, the default on Linux, or crypto_cng.cc
// over Windows CNG, the default on Windows. Nothing here implements the
// algorithms itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace bm {

using Sha256Digest = std::array<std::uint8_t, 32>;

// For a process whose only use of the library is this seam's (the updater,
// never the client, whose TLS follows the system's settings): the library
// then reads no system-wide configuration and loads no error texts, which
// nothing here asks for and which would cost the updater about 0.6 MiB of
// its peak memory. Takes effect only before the library's first use.
void use_crypto_without_system_settings();

// A streaming SHA-256. The state is fixed-size whatever is fed to it.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // The digest of everything fed so far; call once. Fails only when the
  // library could not provide the algorithm.
  Result<Sha256Digest> finish();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

Result<Sha256Digest> sha256_of(std::string_view data);

// An RSA public key as unsigned big-endian integers without leading zero
// bytes, as the key parser gives them.
struct RsaPublicKey {
  std::vector<std::uint8_t> modulus;
  std::vector<std::uint8_t> exponent;
};

// True only when `signature` is an RSASSA-PKCS1-v1_5 signature with SHA-256
// of `digest` under `key`. The library checks the whole encoded message byte
// for byte; the caller has already required that the signature is exactly as
// long as the modulus and below it.
bool rsa_pkcs1_sha256_verify(const RsaPublicKey& key, const Sha256Digest& digest,
                             std::span<const std::uint8_t> signature);

}  // namespace bm
