#include "staging/staging_dir.h"

namespace bm {

// Placeholder until staging is built.
Result<Path> create_staging_dir(Platform&, Log*) {
  return Error{"staging not built yet"};
}

}  // namespace bm
