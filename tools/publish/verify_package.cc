#include "publish/verify_package.h"

#include <algorithm>
#include <map>
#include <ostream>
#include <set>

#include "base/path_rules.h"
#include "base/unicode.h"
#include "package/archive_layout.h"
#include "package/contained_name.h"
#include "package/marker_format.h"
#include "publish/build_check.h"
#include "publish/keys.h"
#include "publish/pack.h"
#include "publish/sign.h"
#include "verify/digest.h"
#include "verify/signature.h"
#include "zip/zip_reader.h"

namespace bm::publish {

namespace {

constexpr std::size_t kMarkerReadLimit = 16u << 20;

// Where an extracted name lands below the staging directory, as the platform
// layer resolves it: the name's lexical normal form, written with "/".
std::string landing_path(const std::string& name) {
  const Path path(name);
  std::string out;
  for (const Component& c : normal_components(path)) {
    if (!out.empty()) out += '/';
    out += c.text;
  }
  return out;
}

struct ArchiveEntry {
  std::string name;     // as recorded
  std::string landing;  // below the staging directory
  bool directory = false;
  bool symlink = false;
};

struct ArchiveContents {
  std::vector<ArchiveEntry> entries;
  std::vector<std::string> skipped;            // names the updater does not extract
  std::map<std::string, std::string> markers;  // landing path -> bytes
  std::vector<std::string> read_errors;
};

// Reads every entry the updater would extract to its end, so the reader
// checks its CRC-32, and keeps what the content checks need. A damaged entry
// does not stop the others from being read.
Result<ArchiveContents> read_archive(Platform& os, const Path& archive) {
  Result<std::unique_ptr<File>> file = os.open_read(archive);
  if (!file.ok()) return with_context("open archive: ", file.error_value());
  Result<ZipReader> opened = ZipReader::open(*file.value());
  if (!opened.ok()) return with_context("read zip: ", opened.error_value());
  ZipReader& reader = opened.value();
  ArchiveContents contents;
  std::vector<char> buffer(8192);
  for (std::size_t i = 0; i < reader.size(); ++i) {
    Result<ZipEntryReader> entry = reader.entry(i);
    if (!entry.ok()) {
      contents.read_errors.push_back("zip entry " + std::to_string(i) + ": " + entry.error());
      continue;
    }
    const ZipEntry& info = entry.value().entry();
    if (!is_contained_name(info.name)) {
      contents.skipped.push_back(info.name);
      continue;
    }
    ArchiveEntry e{info.name, landing_path(info.name), false, info.unix_symlink};
    e.directory = !info.name.empty() && is_separator(info.name.back());
    const bool marker =
        !e.directory && (e.landing == kInstallMarkerName ||
                         e.landing == std::string(kTopFolder) + "/" + kInstallMarkerName);
    std::string data;
    if (!e.directory) {
      for (;;) {
        Result<std::size_t> n = entry.value().read(buffer.data(), buffer.size());
        if (!n.ok() && n.error_kind() == ErrorKind::kInterrupted) continue;
        if (!n.ok()) {
          contents.read_errors.push_back(info.name + ": " + n.error());
          break;
        }
        if (n.value() == 0) break;
        if (marker && data.size() < kMarkerReadLimit) data.append(buffer.data(), n.value());
      }
    }
    if (marker) contents.markers[e.landing] = std::move(data);
    contents.entries.push_back(std::move(e));
  }
  return contents;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The marker's lines after the header, trimmed, comments and blanks dropped.
std::vector<std::string> marker_lines(std::string_view bytes) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  bool header = true;
  while (at < bytes.size()) {
    std::size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view line = trim_unicode_white_space(bytes.substr(at, end - at));
    at = end + 1;
    if (header) {
      header = false;
      continue;
    }
    if (line.empty() || line.front() == '#') continue;
    lines.emplace_back(line);
  }
  return lines;
}

// The install marker against what the build ships (`shipped`, below the
// build's root, the marker included).
void check_marker(const std::optional<std::string>& bytes, const std::string& marker_path,
                  const std::set<std::string>& shipped, std::vector<std::string>& problems) {
  if (!bytes) {
    problems.push_back("install marker missing: " + marker_path +
                       " (without it no later update can remove a file this build ships)");
    return;
  }
  if (!parse_install_marker(*bytes)) {
    problems.push_back("install marker unusable: " + marker_path +
                       " must be UTF-8 without a byte-order mark, its first line exactly " +
                       kInstallMarkerHeader);
    return;
  }
  std::set<std::string> listed;
  for (const std::string& line : marker_lines(*bytes)) {
    if (!is_acceptable_marker_entry(line)) {
      problems.push_back("install marker line the updater ignores: " + line);
      continue;
    }
    listed.insert(landing_path(line));
  }
  for (const std::string& f : shipped) {
    if (listed.count(f) == 0)
      problems.push_back("shipped file missing from the install marker: " + f);
  }
  for (const std::string& f : listed) {
    if (shipped.count(f) == 0) {
      problems.push_back("install marker lists a file the build does not ship: " + f);
    }
  }
}

// pack's checks, on what the updater would install from the archive.
std::vector<std::string> content_problems(const ArchiveContents& contents, const std::string& exe,
                                          std::string* root_shown) {
  std::vector<std::string> problems;
  for (const std::string& name : contents.skipped) {
    problems.push_back("entry the updater skips (it would land outside the staging directory): " +
                       utf8_lossy(name));
  }
  const std::string folder = std::string(kTopFolder) + "/";
  // The updater's choice of the staged build root; with no executable at
  // all, the folder when there is one, so the other checks still look where
  // the build was meant to be.
  bool exe_in_folder = false;
  bool exe_at_top = false;
  bool any_in_folder = false;
  for (const ArchiveEntry& e : contents.entries) {
    exe_in_folder = exe_in_folder || (!e.directory && e.landing == folder + exe);
    exe_at_top = exe_at_top || (!e.directory && e.landing == exe);
    any_in_folder = any_in_folder || e.landing.starts_with(folder);
  }
  const bool in_folder = exe_in_folder || (!exe_at_top && any_in_folder);
  const std::string root = in_folder ? folder : "";
  *root_shown = in_folder ? folder : "the archive's top level";

  BuildListing build;
  std::set<std::string> shipped;
  std::set<std::string> directories;
  std::map<std::string, int> seen;
  for (const ArchiveEntry& e : contents.entries) {
    if (e.landing.empty()) continue;
    if (!e.landing.starts_with(root) || e.landing.size() == root.size()) {
      if (!(e.directory && e.landing + "/" == root)) {
        problems.push_back("entry outside the top folder " + std::string(kTopFolder) +
                           " is never installed: " + utf8_lossy(e.name));
      }
      continue;
    }
    const std::string relative = e.landing.substr(root.size());
    for (std::size_t slash = relative.find('/'); slash != std::string::npos;
         slash = relative.find('/', slash + 1)) {
      directories.insert(relative.substr(0, slash));
    }
    if (e.directory) {
      directories.insert(relative);
      continue;
    }
    const int count = ++seen[relative];
    if (count == 2) problems.push_back("two entries extract to one file: " + utf8_lossy(relative));
    if (count > 1) continue;
    if (e.symlink) {
      build.links.push_back(relative);
      continue;
    }
    shipped.insert(relative);
    if (relative != kInstallMarkerName) build.files.push_back(BuildFile{relative, false, 0});
  }
  build.directories.assign(directories.begin(), directories.end());
  std::vector<std::string> found = build_problems(build, exe);
  for (std::string& p : found) {
    if (!p.starts_with("executable missing at the build's top level: ")) continue;
    for (const ArchiveEntry& e : contents.entries) {
      const std::size_t slash = e.landing.rfind('/');
      const std::string_view leaf =
          std::string_view(e.landing).substr(slash == std::string::npos ? 0 : slash + 1);
      if (!e.directory && ascii_iequal(leaf, exe)) {
        p += "; did you mean " + e.landing + "?";
        break;
      }
    }
  }
  problems.insert(problems.end(), found.begin(), found.end());

  const auto marker = contents.markers.find(root + kInstallMarkerName);
  check_marker(
      marker == contents.markers.end() ? std::nullopt : std::optional<std::string>(marker->second),
      root + kInstallMarkerName, shipped, problems);
  return problems;
}

}  // namespace

VerifyReport verify_package(Platform& os, const VerifyInput& input) {
  VerifyReport report;
  auto add = [&report](const std::string& name, const Status& s,
                       const std::string& ok_text = "OK") {
    report.checks.push_back(VerifyCheck{name, s.ok(), s.ok() ? ok_text : s.error()});
    if (!s.ok()) report.problems.push_back(name + ": " + s.error());
  };
  const std::string sha256 = to_lower_unicode(input.sha256);
  add("signature", verify_manifest_signature_with_key(/*log=*/nullptr, input.public_key_pem,
                                                      input.version, input.filename, sha256,
                                                      to_lower_unicode(input.signature_hex)));
  add("sha256", verify_archive_digest(os, /*log=*/nullptr, input.archive, sha256));

  Result<ArchiveContents> contents = read_archive(os, input.archive);
  if (!contents.ok()) {
    add("archive", contents.error_value());
    add("contents", Error{"the archive cannot be read"});
  } else {
    const ArchiveContents& c = contents.value();
    const std::size_t entries = c.entries.size() + c.skipped.size() + c.read_errors.size();
    if (c.read_errors.empty()) {
      add("archive", success(), "OK (" + std::to_string(entries) + " entries)");
    } else {
      std::string text = c.read_errors.front();
      for (std::size_t i = 1; i < c.read_errors.size(); ++i) text += "; " + c.read_errors[i];
      add("archive", Error{text});
    }
    std::string root;
    const std::vector<std::string> problems = content_problems(c, input.exe, &root);
    report.checks.push_back(VerifyCheck{
        "contents", problems.empty(),
        problems.empty()
            ? "OK (the build under " + root + ")"
            : std::to_string(problems.size()) + (problems.size() == 1 ? " problem" : " problems")});
    report.problems.insert(report.problems.end(), problems.begin(), problems.end());
    for (const std::string& p : problems) report.lines.push_back(p);  // placed below
  }

  // Lines: each check, its content problems indented below it.
  std::vector<std::string> content_lines = std::move(report.lines);
  report.lines.clear();
  for (const VerifyCheck& check : report.checks) {
    std::string label = "  " + check.name + ":";
    label.resize(15, ' ');
    report.lines.push_back(label + (check.ok ? check.text : "FAILED: " + check.text));
    if (check.name == "contents") {
      for (const std::string& p : content_lines) report.lines.push_back("    " + p);
    }
  }
  report.accepted = report.problems.empty();
  return report;
}

std::string report_json(const VerifyReport& report) {
  std::string out =
      std::string("{\"sound\": ") + (report.accepted ? "true" : "false") + ", \"checks\": [";
  for (std::size_t i = 0; i < report.checks.size(); ++i) {
    const VerifyCheck& c = report.checks[i];
    out += i == 0 ? "{\"name\": " : ", {\"name\": ";
    append_json_string(out, c.name);
    out += std::string(", \"ok\": ") + (c.ok ? "true" : "false") + ", \"text\": ";
    append_json_string(out, c.text);
    out += "}";
  }
  out += "], \"problems\": [";
  for (std::size_t i = 0; i < report.problems.size(); ++i) {
    if (i != 0) out += ", ";
    append_json_string(out, report.problems[i]);
  }
  return out + "]}\n";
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
  const VerifyInput input{pem.value(),     manifest.version,       manifest.filename,
                          manifest.sha256, manifest.signature_hex, Path(options.archive),
                          options.exe};
  const VerifyReport report = verify_package(os, input);
  if (options.json) {
    out << report_json(report);
    return report.accepted ? 0 : 1;
  }
  for (const std::string& line : report.lines) out << line << "\n";
  if (report.accepted) {
    out << "verify: sound; the updater would accept this package and install it faithfully\n";
  } else {
    out << "verify: NOT sound (" << report.problems.size()
        << (report.problems.size() == 1 ? " problem" : " problems")
        << "); the updater would refuse this package or install it badly\n";
  }
  return report.accepted ? 0 : 1;
}

}  // namespace bm::publish
