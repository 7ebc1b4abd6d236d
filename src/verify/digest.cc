#include "verify/digest.h"

namespace bm {

// Placeholder until the digest check is built: it must never pass.
Status verify_archive_digest(Platform&, Log*, const Path&, const std::string&) {
  return Error{"digest check not built yet; refusing"};
}

}  // namespace bm
