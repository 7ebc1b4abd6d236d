#include "publish/verify_package.h"

// Built once the updater's ZIP reader is on this branch: verify must read the
// archive with the very code the updater uses. (Drop this guard then.)

#include <algorithm>
#include <ostream>
#include <set>

#include "platform/path_rules.h"
#include "platform/unicode.h"
#include "publish/keys.h"
#include "publish/sign.h"
#include "staging/extract.h"
#include "verify/digest.h"
#include "verify/signature.h"
#include "zip/zip_reader.h"

namespace bm::publish {

namespace {

constexpr char kTopFolder[] = "Brackmoss";

// Where an extracted name lands below the staging directory, as the platform
// layer resolves it: both separators, "." dropped, ".." taken lexically.
std::string landing_path(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view p : parts) out += (out.empty() ? "" : "/") + std::string(p);
  return out;
}

// Reads every entry the updater would extract to its end, so the reader
// checks its CRC-32; gives the paths the file entries land on.
Result<std::set<std::string>> read_archive(Platform& os, const Path& archive,
                                           std::size_t* entries) {
  Result<std::unique_ptr<File>> file = os.open_read(archive);
  if (!file.ok()) return with_context("open archive: ", file.error_value());
  Result<ZipReader> opened = ZipReader::open(*file.value());
  if (!opened.ok()) return with_context("read zip: ", opened.error_value());
  ZipReader& reader = opened.value();
  *entries = reader.size();
  std::set<std::string> files;
  std::vector<char> buffer(8192);
  for (std::size_t i = 0; i < reader.size(); ++i) {
    Result<ZipEntryReader> entry = reader.entry(i);
    if (!entry.ok()) {
      return with_context("zip entry " + std::to_string(i) + ": ", entry.error_value());
    }
    const std::string& name = entry.value().entry().name;
    if (!is_contained_name(name)) continue;  // the updater skips it unread
    if (!name.empty() && is_separator(name.back())) continue;
    for (;;) {
      Result<std::size_t> n = entry.value().read(buffer.data(), buffer.size());
      if (!n.ok() && n.error_kind() == ErrorKind::kInterrupted) continue;
      if (!n.ok()) return with_context(name + ": ", n.error_value());
      if (n.value() == 0) break;
    }
    files.insert(landing_path(name));
  }
  return files;
}

}  // namespace

VerifyReport verify_package(Platform& os, const VerifyInput& input) {
  VerifyReport report;
  bool ok = true;
  auto add = [&](const std::string& label, const Status& s, const std::string& detail = "") {
    if (s.ok()) {
      report.lines.push_back(label + "OK" + detail);
      return;
    }
    ok = false;
    report.lines.push_back(label + "FAILED: " + s.error());
  };
  const std::string sha256 = to_lower_unicode(input.sha256);
  add("  signature:   ", verify_manifest_signature_with_key(/*log=*/nullptr, input.public_key_pem,
                                                            input.version, input.filename, sha256,
                                                            to_lower_unicode(input.signature_hex)));
  add("  sha256:      ", verify_archive_digest(os, /*log=*/nullptr, input.archive, sha256));

  std::size_t entries = 0;
  Result<std::set<std::string>> files = read_archive(os, input.archive, &entries);
  add("  archive:     ", files.ok() ? success() : Status(files.error_value()),
      " (" + std::to_string(entries) + " entries)");

  if (!input.exe) {
    report.lines.push_back("  executable:  skipped: no --exe given");
  } else if (!files.ok()) {
    ok = false;
    report.lines.push_back("  executable:  FAILED: the archive cannot be read");
  } else {
    const std::string in_folder = std::string(kTopFolder) + "/" + *input.exe;
    if (files.value().count(in_folder) != 0) {
      report.lines.push_back("  executable:  OK (" + in_folder + ")");
    } else if (files.value().count(*input.exe) != 0) {
      report.lines.push_back("  executable:  OK (" + *input.exe + " at the top level)");
    } else {
      ok = false;
      report.lines.push_back("  executable:  FAILED: neither " + in_folder + " nor " + *input.exe +
                             " in the archive");
    }
  }
  report.accepted = ok;
  return report;
}

int verify_command(Platform& os, const VerifyOptions& options, std::ostream& out,
                   std::ostream& err) {
  auto fail = [&err](const std::string& why) {
    err << "brackmoss-publish verify: " << why << "\n";
    return 1;
  };
  Result<std::string> pem = options.key
                                ? public_key_from_file(os, *options.key, /*allow_binary=*/false)
                                : public_key_from_file(os, *options.updater, /*allow_binary=*/true);
  if (!pem.ok()) return fail(pem.error());
  Manifest manifest;
  if (options.manifest) {
    Result<std::string> text = *options.manifest == "-"
                                   ? read_standard_input()
                                   : read_whole_file(os, Path(*options.manifest));
    if (!text.ok()) return fail("read manifest " + *options.manifest + ": " + text.error());
    Result<Manifest> parsed = parse_manifest(text.value());
    if (!parsed.ok()) return fail("manifest " + *options.manifest + ": " + parsed.error());
    manifest = parsed.value();
  } else {
    manifest =
        Manifest{*options.version, *options.filename, *options.sha256, *options.signature_hex};
  }
  VerifyInput input{pem.value(),     manifest.version,       manifest.filename,
                    manifest.sha256, manifest.signature_hex, Path(options.archive),
                    options.exe};
  const VerifyReport report = verify_package(os, input);
  for (const std::string& line : report.lines) out << line << "\n";
  out << (report.accepted ? "verify: the updater would accept this package\n"
                          : "verify: the updater would refuse this package\n");
  return report.accepted ? 0 : 1;
}

}  // namespace bm::publish
