#include "install/exe_wait.h"

#include <string>

namespace bm {

Status wait_for_exe_release(Platform& os, Log* log, const Path& exe_path) {
  log_line(log, "  waiting for the game to exit...");
  const std::uint64_t deadline = os.now_ms() + std::uint64_t{kWaitLimitSeconds} * 1000u;
  for (;;) {
    // Opening the exe for writing is our "game still running" test: Windows
    // refuses it while any process runs from that file. A missing exe (a
    // first install) has nothing to wait for.
    Status probe = os.probe_write(exe_path);
    if (probe.ok() || probe.error_kind() == ErrorKind::kNotFound) return success();
    // The deadline is looked at only after a failed probe, and the sleep is
    // never shortened, so the last probe falls at or just after the limit.
    if (os.now_ms() >= deadline) {
      return Error{exe_path.text() + " still locked after " + std::to_string(kWaitLimitSeconds) +
                   "s: " + probe.error()};
    }
    os.sleep_ms(kProbeIntervalMs);
  }
}

}  // namespace bm
