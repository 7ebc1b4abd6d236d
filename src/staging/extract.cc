#include "staging/extract.h"

namespace bm {

// Placeholder until the archive reader is built.
Status extract_archive(Platform&, Log*, const Path&, const Path&) {
  return Error{"extraction not built yet"};
}

}  // namespace bm
