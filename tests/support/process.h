// Starting real programs from tests: the updater itself, and small helpers
// built with the tests.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/result.h"

namespace bm::test {

// A variable to set (a value) or to remove (none) in the child's environment.
using EnvOverride = std::pair<std::string, std::optional<std::string>>;

// Runs `exe` with exactly `args` (the child's argv[1..] on both targets: on
// Windows they are quoted by the C runtime's rules), with the test's own
// environment changed by `env`, waits for it and gives its exit code.
Result<int> run_process(const Path& exe, const std::vector<std::string>& args,
                        const std::vector<EnvOverride>& env = {});

// A file the build wrote, given by its build-system path (a Unix path), as
// this process can reach it: unchanged on POSIX; under Wine on drive Z: with
// "\" separators.
Path build_output(const std::string& unix_path);

// The updater executable of this build.
Path updater_exe();
// The helper that runs until "{its path}.stop" exists (tests/helpers/sleeper.cc).
Path sleeper_exe();

}  // namespace bm::test
