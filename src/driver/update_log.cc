#include "driver/update_log.h"

#include <optional>
#include <string>

namespace bm {

std::unique_ptr<Log> open_update_log(Platform& os) {
  // TEMP before TMP. A variable set to an empty text counts as set and gives
  // the bare file name, resolved against the current directory.
  std::optional<std::string> dir = os.env("TEMP");
  if (!dir) dir = os.env("TMP");
  const Path path = dir ? Path(*dir).join(kLogFileName) : Path(kLogFileName);
  Result<std::unique_ptr<File>> file = os.open_log(path);
  if (!file.ok()) return nullptr;
  return std::make_unique<Log>(std::move(file.value()));
}

}  // namespace bm
