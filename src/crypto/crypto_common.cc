// The parts of the cryptography seam that are the same for every backend.
#include "crypto/crypto.h"

namespace bm {

Result<Sha256Digest> sha256_of(std::string_view data) {
  Sha256 hash;
  hash.update(data.data(), data.size());
  return hash.finish();
}

}  // namespace bm
