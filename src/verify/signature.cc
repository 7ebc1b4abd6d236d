#include "verify/signature.h"

namespace bm {

// Placeholder until the signature check is built: it must never pass.
Status verify_manifest_signature(Log*, const std::string&, const std::string&, const std::string&,
                                 const std::string&) {
  return Error{"signature check not built yet; refusing"};
}

}  // namespace bm
