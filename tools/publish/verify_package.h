// `brackmoss-publish verify`: runs, on the studio's machine, the checks the
// updater runs on a player's before it touches the installation, so a release
// pipeline can stop a package the updater would refuse. It reads the archive
// and writes nothing.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace bm::publish {

struct VerifyInput {
  std::string public_key_pem;
  std::string version;
  std::string filename;
  std::string sha256;         // taken in either case, as the updater does
  std::string signature_hex;  // likewise
  Path archive;
  std::optional<std::string> exe;  // the executable's file name
};

// One line per check, as "{label}{OK | FAILED: error | skipped: reason}".
struct VerifyReport {
  std::vector<std::string> lines;
  bool accepted = false;
};

// The checks, each run whatever the others gave: the manifest signature, the
// archive digest, a full read of every entry the updater would extract (CRC-32
// included), and, when `exe` is given, that the extracted build would hold it
// where the updater looks: "Brackmoss/{exe}", else "{exe}" at the top level.
VerifyReport verify_package(Platform& os, const VerifyInput& input);

// `verify --key <public.pem> --version <v> --filename <name> --sha256 <hex>
// --signature <hex> [--exe <name>] <archive>`: prints the report to `out`.
// Exit code 0 only when the updater would accept the package, 1 when it
// would not, 2 on a usage error.
int verify_command(Platform& os, const std::vector<std::string>& args, std::ostream& out,
                   std::ostream& err);

}  // namespace bm::publish
