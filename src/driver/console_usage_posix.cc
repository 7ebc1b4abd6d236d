/*
 * Answers a lone --help or -h with the usage text on standard output and tells the caller whether
 * it did. Other command lines print nothing and give false.
 */
#include <cstdio>
#include <string_view>

#include "driver/console_usage.h"

namespace bm {

namespace {

// Adjacent literals join into one string. The argument order shown must match the positions
// prepare_arguments reads.
constexpr char kUsage[] =
    "usage: brackmoss-updater parent_pid archive_path sha256 install_dir exe_path version "
    "filename signature_hex\n"
    "\n"
    "Started by the game with exactly these eight arguments; performs one update:\n"
    "verifies the manifest signature (version, filename, sha256) and the archive's\n"
    "SHA-256, extracts the archive into a staging directory, waits until exe_path is\n"
    "released, installs the build into install_dir with rollback, and relaunches\n"
    "exe_path.\n"
    "\n"
    "  parent_pid     counted, never read\n"
    "  archive_path   the update archive (deleted after a successful update)\n"
    "  sha256         the archive's SHA-256, 64 hex digits\n"
    "  install_dir    the installation to update\n"
    "  exe_path       the game's executable, directly inside install_dir\n"
    "  version        manifest field covered by the signature\n"
    "  filename       manifest field covered by the signature\n"
    "  signature_hex  the manifest signature, 1024 hex digits\n"
    "\n"
    "Exit codes: 0 updated and relaunched, 1 failed. The log is brackmoss_updater.log\n"
    "in $TEMP, else $TMP, else the current directory.\n";

}  // namespace

bool print_usage_if_asked(int argc, char** argv) {
  // argc includes the program name, so 2 means one argument; testing it first also makes argv[1]
  // valid to read. "--help" followed by another word has argc 3 and gives false.
  if (argc != 2) return false;
  const std::string_view arg = argv[1];
  if (arg != "--help" && arg != "-h") return false;
  (void)std::fputs(kUsage, stdout);
  (void)std::fflush(stdout);
  return true;
}

}  // namespace bm
