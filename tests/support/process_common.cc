/*
 * Turns the build's configured executable paths into ones this process can open.
 */
#include "support/process.h"

namespace bm::test {

Path updater_exe() { return build_output(BM_UPDATER_EXE); }
Path sleeper_exe() { return build_output(BM_SLEEPER_EXE); }

}  // namespace bm::test
