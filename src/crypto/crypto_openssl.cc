/*
 * Hashes data with SHA-256 and checks RSA signatures through libcrypto's EVP interface. A Sha256
 * starts its digest on construction, takes data through update and gives the result once through
 * finish. Its State carries an ok flag, so a libcrypto failure in construction or update stays
 * silent until finish returns an Error. Verification first builds an EVP_PKEY from the raw modulus
 * and exponent, and a failure at any step there reads as a signature that does not verify.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "crypto/crypto.h"

namespace bm {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using OwnedBignum = Owned<BIGNUM, BN_free>;
using OwnedParamBuilder = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using OwnedParams = Owned<OSSL_PARAM, OSSL_PARAM_free>;
using OwnedKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using OwnedKeyContext = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

OwnedBignum to_bignum(const std::vector<std::uint8_t>& bytes) {
  // The bytes are read as an unsigned big-endian number: 01 00 01 gives 65537.
  return OwnedBignum(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

OwnedKey to_evp_key(const RsaPublicKey& key) {
  OwnedBignum n = to_bignum(key.modulus);
  OwnedBignum e = to_bignum(key.exponent);
  OwnedParamBuilder builder(OSSL_PARAM_BLD_new());
  if (!n || !e || !builder) return nullptr;
  if (OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return nullptr;
  }
  // The builder holds n and e by reference until this call, so both must outlive it.
  OwnedParams params(OSSL_PARAM_BLD_to_param(builder.get()));
  OwnedKeyContext context(EVP_PKEY_CTX_new_from_name(/*libctx=*/nullptr, "RSA",
                                                     /*propquery=*/nullptr));
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
  EVP_PKEY* made = nullptr;
  if (EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return OwnedKey(made);
}

}  // namespace

void use_crypto_without_system_settings() {
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                            /*settings=*/nullptr);
}

struct Sha256::State {
  Owned<EVP_MD_CTX, EVP_MD_CTX_free> context{EVP_MD_CTX_new()};
  // Must stay declared after context: members are initialised in declaration order, and this one
  // reads it.
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), /*impl=*/nullptr) == 1;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  // Once ok is false, later data is dropped. An empty piece is skipped, so its pointer may be
  // null.
  if (state_->ok && size > 0) state_->ok = EVP_DigestUpdate(state_->context.get(), data, size) == 1;
}

Result<Sha256Digest> Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (!state_->ok || EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length) != 1 ||
      length != digest.size()) {
    return Error{"sha256 not available from libcrypto"};
  }
  // A finalised context takes no more data, so a second finish gives the Error instead of another
  // digest.
  state_->ok = false;
  return digest;
}

bool rsa_pkcs1_sha256_verify(const RsaPublicKey& key, const Sha256Digest& digest,
                             std::span<const std::uint8_t> signature) {
  OwnedKey evp_key = to_evp_key(key);
  if (!evp_key) return false;
  // This context does not hash: the digest arrives already computed, and the SHA-256 setting below
  // only tells libcrypto which DigestInfo to expect.
  OwnedKeyContext context(EVP_PKEY_CTX_new(evp_key.get(), /*engine=*/nullptr));
  if (!context || EVP_PKEY_verify_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1) {
    return false;
  }
  // libcrypto decodes the block and compares it with the DigestInfo it
  // builds itself, so any other padding or trailing data fails here.
  return EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest.data(),
                         digest.size()) == 1;
}

}  // namespace bm
