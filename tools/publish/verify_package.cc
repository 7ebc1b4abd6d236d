#include "publish/verify_package.h"

// Built once the updater's ZIP reader is on this branch: verify must read the
// archive with the very code the updater uses. (Drop this guard then.)

#include <algorithm>
#include <ostream>
#include <set>

#include "base/path_rules.h"
#include "base/unicode.h"
#include "package/archive_layout.h"
#include "package/contained_name.h"
#include "verify/digest.h"
#include "verify/signature.h"
#include "zip/zip_reader.h"

namespace bm::publish {

namespace {

constexpr char kUsage[] =
    "usage: brackmoss-publish verify --key <public.pem> --version <version> --filename <name> "
    "--sha256 <hex> --signature <hex> [--exe <name>] <archive>";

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

int verify_command(Platform& os, const std::vector<std::string>& args, std::ostream& out,
                   std::ostream& err) {
  auto usage_error = [&err](const std::string& why) {
    err << "brackmoss-publish verify: " << why << "\n" << kUsage << "\n";
    return 2;
  };
  std::optional<std::string> key;
  std::optional<std::string> version;
  std::optional<std::string> filename;
  std::optional<std::string> sha256;
  std::optional<std::string> signature;
  std::optional<std::string> exe;
  std::optional<std::string> archive;
  const struct {
    const char* flag;
    std::optional<std::string>* value;
  } kFlags[] = {{"--key", &key},       {"--version", &version},     {"--filename", &filename},
                {"--sha256", &sha256}, {"--signature", &signature}, {"--exe", &exe}};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const auto flag = std::find_if(std::begin(kFlags), std::end(kFlags),
                                   [&a](const auto& f) { return a == f.flag; });
    if (flag != std::end(kFlags)) {
      if (i + 1 >= args.size()) return usage_error(a + " needs a value");
      *flag->value = args[++i];
    } else if (!a.empty() && a[0] == '-') {
      return usage_error("unknown option " + a);
    } else if (archive) {
      return usage_error("more than one archive");
    } else {
      archive = a;
    }
  }
  for (const auto& f : kFlags) {
    if (!f.value->has_value() && std::string_view(f.flag) != "--exe") {
      return usage_error(std::string(f.flag) + " is required");
    }
  }
  if (!archive) return usage_error("no archive");

  Result<std::string> pem = read_whole_file(os, Path(*key));
  if (!pem.ok()) {
    err << "brackmoss-publish verify: read key " << *key << ": " << pem.error() << "\n";
    return 1;
  }
  VerifyInput input{pem.value(), *version, *filename, *sha256, *signature, Path(*archive), exe};
  const VerifyReport report = verify_package(os, input);
  for (const std::string& line : report.lines) out << line << "\n";
  out << (report.accepted ? "verify: the updater would accept this package\n"
                          : "verify: the updater would refuse this package\n");
  return report.accepted ? 0 : 1;
}

}  // namespace bm::publish
