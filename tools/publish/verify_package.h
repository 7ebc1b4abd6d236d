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
  std::string exe;  // the executable's file name
  // For a patch: the full package it patches, to rebuild the new build from.
  std::optional<Path> base;
  // The updater that the base's players run, when the base does not ship it:
  // every delta must be of a format it reads.
  std::optional<Path> base_updater = std::nullopt;
};

// One line per check, as "{label}{OK | FAILED: error}", each content problem
// on its own line below its check; `problems` holds every failure's text.
struct VerifyCheck {
  std::string name;  // signature, sha256, archive, executable, contents
  bool ok = false;
  std::string text;  // "OK ..." or the failure
};

struct VerifyReport {
  std::vector<VerifyCheck> checks;
  std::vector<std::string> lines;
  std::vector<std::string> problems;
  bool accepted = false;
};

// Every check, each run whatever the others gave: the manifest signature, the
// archive digest, a full read of every entry the updater would extract
// (CRC-32 included), the executable where the updater looks ("Brackmoss/{exe}",
// else "{exe}" at the top level), and pack's checks on what would be
// installed: entries the updater skips or leaves out, symbolic links, names
// Windows refuses, letter-case clashes, names the marker cannot list, and the
// install marker present, well-formed and listing exactly the shipped files.
VerifyReport verify_package(Platform& os, const VerifyInput& input);

// The report as one JSON object: "sound", "checks" (name, ok, text) and
// "problems".
std::string report_json(const VerifyReport& report);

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
  std::optional<std::string> base;
  std::optional<std::string> base_updater;
  bool json = false;
};

// Prints the report to `out`. Exit code 0 only when the package is sound, 1
// when it is not or cannot be checked.
int verify_command(Platform& os, const VerifyOptions& options, std::ostream& out,
                   std::ostream& err);

}  // namespace bm::publish
