#include "install/extract_and_apply.h"

namespace bm {

// Placeholder until extraction and installation are built.
Status extract_and_apply(Platform&, Log*, const Path&, const Path&, const Path&, const Path&) {
  return Error{"extract and apply not built yet"};
}

}  // namespace bm
