// The updater's own check that a signature is below the modulus. libcrypto
// refuses s >= n by itself, so on its own it cannot show that the check is
// there; a backend may instead reduce s modulo n first. This program's
// EVP_PKEY_verify is such a backend: it takes the place of libcrypto's for the
// updater's calls (the program's own definition wins at link time), reduces a
// signature that is not below n, and hands everything to libcrypto's. Inputs
// below n pass through unchanged, and while the updater's check is in place no
// other reaches a backend: the other tests here see libcrypto as it is.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstddef>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "verify/crypto.h"
#include "verify/public_key.h"
#include "verify/signature.h"
#include "verify/signature_vectors.inc"

namespace {

using VerifyFunction = int (*)(EVP_PKEY_CTX*, const unsigned char*, size_t, const unsigned char*,
                               size_t);

int reduced_signatures = 0;

// The signature modulo the key's n, as long as the original; empty when it is
// below n already or cannot be worked out.
std::vector<unsigned char> reduced(EVP_PKEY_CTX* context, const unsigned char* sig, size_t length) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(EVP_PKEY_CTX_get0_pkey(context), OSSL_PKEY_PARAM_RSA_N, &n) != 1) {
    return {};
  }
  BIGNUM* s = BN_bin2bn(sig, static_cast<int>(length), nullptr);
  BN_CTX* bn_context = BN_CTX_new();
  std::vector<unsigned char> out;
  if (s != nullptr && bn_context != nullptr && BN_ucmp(s, n) >= 0 &&
      BN_nnmod(s, s, n, bn_context) == 1) {
    out.resize(length);
    if (BN_bn2binpad(s, out.data(), static_cast<int>(length)) < 0) out.clear();
  }
  BN_CTX_free(bn_context);
  BN_free(s);
  BN_free(n);
  return out;
}

}  // namespace

extern "C" int EVP_PKEY_verify(EVP_PKEY_CTX* ctx, const unsigned char* sig, size_t siglen,
                               const unsigned char* tbs, size_t tbslen) {
  static const auto library = reinterpret_cast<VerifyFunction>(dlsym(RTLD_NEXT, "EVP_PKEY_verify"));
  if (library == nullptr) return -1;
  const std::vector<unsigned char> r = reduced(ctx, sig, siglen);
  if (r.empty()) return library(ctx, sig, siglen, tbs, tbslen);
  ++reduced_signatures;
  return library(ctx, r.data(), r.size(), tbs, tbslen);
}

namespace bm {
namespace {

namespace v = test::vectors;

TEST(SignatureRange, ASignatureNotBelowTheModulusIsRefusedBeforeAnyBackend) {
  // The backend here accepts the genuine signature plus n...
  const int reduced_before = reduced_signatures;
  Result<RsaPublicKey> key = parse_public_key_pem(v::kDevPublicKeyPem);
  ASSERT_TRUE(key.ok()) << key.error();
  Result<Sha256Digest> digest =
      sha256_of(signed_manifest_text(v::kVersion, v::kFilename, v::kSha256));
  ASSERT_TRUE(digest.ok()) << digest.error();
  Result<std::vector<std::uint8_t>> plus_n = decode_signature_hex(v::kGenuinePlusModulus);
  ASSERT_TRUE(plus_n.ok()) << plus_n.error();
  EXPECT_TRUE(rsa_pkcs1_sha256_verify(key.value(), digest.value(), plus_n.value()));
  EXPECT_EQ(reduced_signatures, reduced_before + 1);

  // ...and the updater never lets it get that far.
  test::MemoryLog log;
  Status status =
      verify_manifest_signature_with_key(log.get(), v::kDevPublicKeyPem, v::kVersion, v::kFilename,
                                         v::kSha256, v::kGenuinePlusModulus);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), std::string("manifest signature INVALID for version=") + v::kVersion +
                                " filename=" + v::kFilename + " \xE2\x80\x94 refusing to apply");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(reduced_signatures, reduced_before + 1);
}

}  // namespace
}  // namespace bm
