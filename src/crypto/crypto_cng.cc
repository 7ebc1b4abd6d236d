// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <cstring>

#include "crypto/crypto.h"

namespace bm {

namespace {

// An NTSTATUS keeps its severity in the top bits, so warnings and errors are negative while
// success and informational codes are zero or above.
bool succeeded(NTSTATUS status) { return status >= 0; }

// CNG handles are plain void pointers, so unique_ptr<void> can own them. It skips the closer for a
// null handle, which lets a failed open or create be held without a special case.
struct AlgorithmCloser {
  void operator()(void* handle) const {
    BCryptCloseAlgorithmProvider(static_cast<BCRYPT_ALG_HANDLE>(handle), /*flags=*/0);
  }
};
struct HashCloser {
  void operator()(void* handle) const {
    BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(handle));
  }
};
struct KeyCloser {
  void operator()(void* handle) const { BCryptDestroyKey(static_cast<BCRYPT_KEY_HANDLE>(handle)); }
};
using OwnedAlgorithm = std::unique_ptr<void, AlgorithmCloser>;
using OwnedHash = std::unique_ptr<void, HashCloser>;
using OwnedKey = std::unique_ptr<void, KeyCloser>;

// Null when CNG cannot open the provider; both callers test for that before using the handle.
OwnedAlgorithm open_algorithm(const wchar_t* name) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  if (!succeeded(BCryptOpenAlgorithmProvider(&handle, name, /*implementation=*/nullptr,
                                             /*flags=*/0))) {
    return nullptr;
  }
  return OwnedAlgorithm(handle);
}

// BCRYPT_RSAPUBLIC_BLOB: the header, then the exponent and the modulus as
// big-endian bytes.
std::vector<UCHAR> public_key_blob(const RsaPublicKey& key) {
  // Zeroed first, so the two prime lengths stay 0, as a public key has no primes to give.
  BCRYPT_RSAKEY_BLOB header{};
  header.Magic = BCRYPT_RSAPUBLIC_MAGIC;
  header.BitLength = static_cast<ULONG>(key.modulus.size() * 8);
  header.cbPublicExp = static_cast<ULONG>(key.exponent.size());
  header.cbModulus = static_cast<ULONG>(key.modulus.size());
  // With a 3-byte exponent and a 256-byte modulus this is 24 + 3 + 256 = 283 bytes, and BitLength
  // is 2048.
  std::vector<UCHAR> blob(sizeof header + key.exponent.size() + key.modulus.size());
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, key.exponent.data(), key.exponent.size());
  std::memcpy(blob.data() + sizeof header + key.exponent.size(), key.modulus.data(),
              key.modulus.size());
  return blob;
}

}  // namespace

// CNG has no configuration of its own to skip.
void use_crypto_without_system_settings() {}

// Members are destroyed in reverse order, so the hash goes before the provider it was created
// from. `ok` holds only while the hash can take data.
struct Sha256::State {
  OwnedAlgorithm algorithm = open_algorithm(BCRYPT_SHA256_ALGORITHM);
  OwnedHash hash;
  bool ok = false;
};

// A failure here leaves `ok` false instead of throwing: update() then does nothing and finish()
// returns the error.
Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!state_->algorithm) return;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // No object buffer: CNG allocates and frees the hash state itself.
  if (!succeeded(BCryptCreateHash(state_->algorithm.get(), &hash, /*hash_object=*/nullptr,
                                  /*hash_object_size=*/0, /*secret=*/nullptr,
                                  /*secret_size=*/0, /*flags=*/0))) {
    return;
  }
  state_->hash.reset(hash);
  state_->ok = true;
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  // BCryptHashData takes a ULONG length; feed larger inputs in pieces.
  const auto* bytes = static_cast<const UCHAR*>(data);
  // The first failed piece clears `ok`, which ends the loop and makes finish() fail, so a digest
  // of partial input is never returned.
  while (state_->ok && size > 0) {
    // Pieces are at most 1 GiB: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
    const ULONG piece = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
    state_->ok = succeeded(BCryptHashData(state_->hash.get(), const_cast<UCHAR*>(bytes), piece,
                                          /*flags=*/0));
    bytes += piece;
    size -= piece;
  }
}

Result<Sha256Digest> Sha256::finish() {
  Sha256Digest digest{};
  if (!state_->ok || !succeeded(BCryptFinishHash(state_->hash.get(), digest.data(),
                                                 static_cast<ULONG>(digest.size()),
                                                 /*flags=*/0))) {
    return Error{"sha256 not available from CNG"};
  }
  // A finished CNG hash takes no more data, so a second finish() returns the error and a later
  // update() is ignored.
  state_->ok = false;
  return digest;
}

// A provider that does not open or a key that CNG rejects gives false, just as a wrong signature
// does.
bool rsa_pkcs1_sha256_verify(const RsaPublicKey& key, const Sha256Digest& digest,
                             std::span<const std::uint8_t> signature) {
  OwnedAlgorithm algorithm = open_algorithm(BCRYPT_RSA_ALGORITHM);
  if (!algorithm) return false;
  std::vector<UCHAR> blob = public_key_blob(key);
  BCRYPT_KEY_HANDLE imported = nullptr;
  if (!succeeded(BCryptImportKeyPair(algorithm.get(), /*import_key=*/nullptr, BCRYPT_RSAPUBLIC_BLOB,
                                     &imported, blob.data(), static_cast<ULONG>(blob.size()),
                                     /*flags=*/0))) {
    return false;
  }
  // Declared after `algorithm`, so the key is destroyed before its provider closes.
  OwnedKey owned_key(imported);
  // CNG decodes the block and compares it with the SHA-256 DigestInfo it
  // builds itself; Wine does the same.
  BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
  // CNG takes non-const pointers, hence copies of the caller's digest and signature.
  Sha256Digest hash = digest;
  std::vector<UCHAR> signature_copy(signature.begin(), signature.end());
  return succeeded(BCryptVerifySignature(
      owned_key.get(), &padding, hash.data(), static_cast<ULONG>(hash.size()),
      signature_copy.data(), static_cast<ULONG>(signature_copy.size()), BCRYPT_PAD_PKCS1));
}

}  // namespace bm
