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

struct VerifyOptions {
  std::optional<std::string> key;       // a PEM public key...
  std::optional<std::string> updater;   // ...or a built updater holding one
  std::optional<std::string> manifest;  // sign's output, either form ("-": stdin)
  std::optional<std::string> version;   // or the four fields one by one
  std::optional<std::string> filename;
  std::optional<std::string> sha256;
  std::optional<std::string> signature_hex;
  std::string exe;
  std::string archive;
  bool json = false;
};

// Prints the report to `out`. Exit code 0 only when the package is sound, 1
// when it is not or cannot be checked.
int verify_command(Platform& os, const VerifyOptions& options, std::ostream& out,
                   std::ostream& err);

}  // namespace bm::publish
