/*
 * Checks a package the way the updater would take it: the manifest's signature, the archive's
 * digest, then the entries, as a patch or as a full build with its install marker. verify_command
 * gathers the key and the manifest, verify_package runs the checks into one report, and the report
 * is printed as lines or as JSON. A failed check does not stop the later ones, so the entries are
 * examined even when the signature or digest is wrong. The package is accepted only if the
 * report's problem list ends up empty.
 */
#include "publish/verify_package.h"

#include <algorithm>
#include <map>
#include <ostream>
#include <set>

#include "base/path_rules.h"
#include "base/text.h"
#include "base/unicode.h"
#include "package/archive_layout.h"
#include "package/contained_name.h"
#include "package/marker_format.h"
#include "package/patch_format.h"
#include "publish/build_check.h"
#include "publish/keys.h"
#include "publish/sign.h"
#include "publish/verify_patch.h"
#include "verify/digest.h"
#include "verify/signature.h"
#include "zip/zip_reader.h"

namespace bm::publish {

namespace {

// Shipped files below the build's root (the marker included), each with the
// size and digest of its entry when it was read whole.
using Shipped = std::map<std::string, std::optional<FileSum>>;

// Begins with a space because it is appended directly to the marker's path.
const char kMarkerRules[] =
    " must be UTF-8 without a byte-order mark, its first line exactly brackmoss-install 1 or "
    "brackmoss-install 2, and every line of a format 2 marker {size}<TAB>{sha256}<TAB>{path}";

// The install marker against what the build ships. A format 2 marker's
// sizes and digests must be those of the shipped files.
void check_marker(const std::optional<std::string>& bytes, const std::string& marker_path,
                  const Shipped& shipped, std::vector<std::string>& problems) {
  // Stops after one problem: going on with an empty list would also report every shipped file as
  // unlisted.
  if (!bytes) {
    problems.push_back("install marker missing: " + marker_path +
                       " (without it no later update can remove a file this build ships)");
    return;
  }
  // Keyed by landing path, as `shipped` is, so the two maps can be compared both ways. A path
  // listed twice keeps the sum of its later line.
  std::map<std::string, std::optional<FileSum>> listed;
  if (MarkerFiles files = parse_install_marker_files(*bytes)) {
    for (const MarkerFile& f : *files) listed[landing_path(f.relative)] = f.sum;
  } else if (std::optional<std::vector<std::string>> lines = format_one_marker_lines(*bytes)) {
    // Format 1 lines carry no size or digest, so their files are stored without a sum and only
    // their presence is checked.
    for (const std::string& line : *lines) {
      // A refused line stays out of `listed`, so a shipped file named by no other line is reported
      // as missing from the marker too.
      if (!is_acceptable_marker_entry(line)) {
        problems.push_back("install marker line the updater ignores: " + line);
        continue;
      }
      listed[landing_path(line)] = std::nullopt;
    }
  } else {
    problems.push_back("install marker unusable: " + marker_path + kMarkerRules);
    return;
  }
  // `shipped` holds the marker itself, so its own path has to be in `listed` as well.
  for (const auto& [f, sum] : shipped) {
    if (listed.count(f) == 0)
      problems.push_back("shipped file missing from the install marker: " + f);
  }
  for (const auto& [f, sum] : listed) {
    // Sums are compared only when both sides have one: a format 1 line has none, and neither does
    // an entry that was not read whole.
    const auto found = shipped.find(f);
    if (found == shipped.end()) {
      problems.push_back("install marker lists a file the build does not ship: " + f);
    } else if (sum && found->second && *sum != *found->second) {
      problems.push_back("shipped file differs from its install marker line: " + f + " (" +
                         sum_text(*found->second) + "; the marker says " + sum_text(*sum) + ")");
    }
  }
}

// Where the build lies in the archive, "Brackmoss/" or "": the updater's
// choice of the staged build root; with no executable at all, the folder
// when there is one, so the other checks still look where the build was
// meant to be. `shown` gets the root as the OK line names it.
std::string build_root(const ArchiveContents& contents, const std::string& exe,
                       std::string* shown) {
  const std::string folder = build_entry("");
  bool exe_in_folder = false;
  bool exe_at_top = false;
  bool any_in_folder = false;
  // Landing paths are compared exactly, so an executable in other letter case does not count, nor
  // does a directory of that name.
  for (const ArchiveEntry& e : contents.entries) {
    exe_in_folder = exe_in_folder || (!e.directory && e.landing == folder + exe);
    exe_at_top = exe_at_top || (!e.directory && e.landing == exe);
    any_in_folder = any_in_folder || e.landing.starts_with(folder);
  }
  const StagedRoot chosen = choose_staged_root(exe_in_folder, exe_at_top);
  // An archive holding only Brackmoss/data.pak has no executable, yet gives "Brackmoss/"; one
  // holding only data.pak gives "".
  const bool in_folder =
      chosen == StagedRoot::kInTopFolder || (chosen == StagedRoot::kNone && any_in_folder);
  *shown = in_folder ? folder : "the archive's top level";
  return in_folder ? folder : "";
}

// pack's checks, on what the updater would install from the archive.
std::vector<std::string> content_problems(const ArchiveContents& contents, const std::string& exe,
                                          std::string* root_shown) {
  std::vector<std::string> problems = skipped_problems(contents);
  const std::string root = build_root(contents, exe, root_shown);
  BuildListing build;
  Shipped shipped;
  std::set<std::string> directories;
  std::map<std::string, int> seen;
  for (const ArchiveEntry& e : contents.entries) {
    if (e.landing.empty()) continue;
    // With an empty root this never holds, as empty landings were passed over just above. With a
    // folder as root, the folder's own entry lands as its name without the slash and is let
    // through below; anything else is reported.
    if (!e.landing.starts_with(root) || e.landing.size() == root.size()) {
      if (!(e.directory && e.landing + "/" == root)) {
        problems.push_back("entry outside the top folder " + std::string(kTopFolder) +
                           " is never installed: " + utf8_lossy(e.name));
      }
      continue;
    }
    // With the root "Brackmoss/", "Brackmoss/data/a.pak" becomes "data/a.pak", the form that
    // build_problems and the marker check work on.
    const std::string relative = e.landing.substr(root.size());
    // Done for files and links too, since an archive need not hold an entry for each folder.
    add_parent_folders(relative, directories);
    if (e.directory) {
      directories.insert(relative);
      continue;
    }
    // Only the second entry for a path adds a problem; a third adds no further line. The first
    // entry's kind and sum are the ones kept.
    const int count = ++seen[relative];
    if (count == 2) problems.push_back("two entries extract to one file: " + utf8_lossy(relative));
    if (count > 1) continue;
    // Links stay out of `shipped`, so a marker line naming one is reported as a file the build
    // does not ship.
    if (e.symlink) {
      build.links.push_back(relative);
      continue;
    }
    shipped.emplace(relative, e.sum);
    // The marker is kept out of the build's file list but stays in `shipped` for check_marker.
    if (relative != kInstallMarkerName) build.files.push_back(BuildFile{relative, false, 0});
  }
  build.directories.assign(directories.begin(), directories.end());
  BuildProblems found = build_problems(build, exe);
  if (found.executable_missing) {
    // The hint is added to the last line, so build_problems must put the missing executable's line
    // last whenever it sets executable_missing.
    std::string& p = found.lines.back();
    for (const ArchiveEntry& e : contents.entries) {
      const std::size_t slash = e.landing.rfind('/');
      // For "Brackmoss/bin/x.exe" the last slash is at 13, so the leaf starts at 14. Searching the
      // whole archive finds an executable in the wrong folder or letter case; the first match is
      // named.
      const std::string_view leaf =
          std::string_view(e.landing).substr(slash == std::string::npos ? 0 : slash + 1);
      if (!e.directory && equal_ignoring_ascii_case(leaf, exe)) {
        p += "; did you mean " + e.landing + "?";
        break;
      }
    }
  }
  problems.insert(problems.end(), found.lines.begin(), found.lines.end());

  // Texts are keyed by full landing path, so the root goes back in front of the marker's name.
  const auto marker = contents.texts.find(root + kInstallMarkerName);
  check_marker(
      marker == contents.texts.end() ? std::nullopt : std::optional<std::string>(marker->second),
      root + kInstallMarkerName, shipped, problems);
  return problems;
}

}  // namespace

VerifyReport verify_package(Platform& os, const VerifyInput& input) {
  VerifyReport report;
  // Records a check with a single result. A failure goes in twice: as the check's text, and as a
  // problem with the check's name in front.
  auto add = [&report](const std::string& name, const Status& s,
                       const std::string& ok_text = "OK") {
    report.checks.push_back(VerifyCheck{name, s.ok(), s.ok() ? ok_text : s.error()});
    if (!s.ok()) report.problems.push_back(name + ": " + s.error());
  };
  // A check with a list of problems, each its own line below the check's.
  std::map<std::string, std::vector<std::string>> listed;
  // These problems enter the report without the check's name; `listed` remembers whose they are
  // for the printed lines. The check's own text is just a count, such as "2 problems".
  auto add_listed = [&](const std::string& name, const std::vector<std::string>& problems,
                        const std::string& ok_text) {
    report.checks.push_back(VerifyCheck{
        name, problems.empty(),
        problems.empty()
            ? ok_text
            : std::to_string(problems.size()) + (problems.size() == 1 ? " problem" : " problems")});
    report.problems.insert(report.problems.end(), problems.begin(), problems.end());
    listed[name] = problems;
  };
  // The same lower-case string goes to both checks, so a manifest with upper-case hex digits is
  // treated like the lower-case form the publisher writes.
  const std::string sha256 = to_lower_unicode(input.sha256);
  add("signature", verify_manifest_signature_with_key(/*log=*/nullptr, input.public_key_pem,
                                                      input.version, input.filename, sha256,
                                                      to_lower_unicode(input.signature_hex)));
  add("sha256", verify_archive_digest(os, /*log=*/nullptr, input.archive, sha256));

  Result<ArchiveContents> contents = read_archive(os, input.archive);
  // Both checks fail here, and no rebuild check follows even when a base was given.
  if (!contents.ok()) {
    add("archive", contents.error_value());
    add("contents", Error{"the archive cannot be read"});
  } else {
    const ArchiveContents& c = contents.value();
    // Skipped entries count too: 10 kept and 2 skipped read as "OK (12 entries)".
    const std::size_t entries = c.entries.size() + c.skipped.size() + c.read_errors.size();
    if (c.read_errors.empty()) {
      add("archive", success(), "OK (" + std::to_string(entries) + " entries)");
    } else {
      // A Status carries one text, so all read errors are joined into one problem. The contents
      // are still checked on what could be read.
      std::string text = c.read_errors.front();
      for (std::size_t i = 1; i < c.read_errors.size(); ++i) text += "; " + c.read_errors[i];
      add("archive", Error{text});
    }
    std::string ok_text;
    if (is_patch(c)) {
      // Handed to patch_problems first and then to rebuild_problems, so the two calls must stay in
      // this order.
      PatchView view;
      add_listed("contents", patch_problems(c, input.exe, view),
                 "OK (a patch under " + std::string(kPatchFolder) + "/)");
      if (input.base) {
        const std::vector<std::string> problems = rebuild_problems(
            os, input.archive, *input.base, input.base_updater, input.exe, view, &ok_text);
        add_listed("rebuild", problems, ok_text);
      } else {
        // A patch without its base counts as a failure, so the package is not accepted.
        add("rebuild", Error{"a patch: give --base OLD.zip, the full package it patches, to "
                             "check that it rebuilds the new build"});
      }
    } else {
      std::string root;
      // Called in its own statement because it sets `root`: inside the add_listed call, the OK
      // text might be built before `root` is filled.
      const std::vector<std::string> problems = content_problems(c, input.exe, &root);
      add_listed("contents", problems, "OK (the build under " + root + ")");
      if (input.base) add("rebuild", success(), "OK (a full package: nothing to rebuild)");
    }
  }

  // Lines: each check, its own problems indented below it.
  std::vector<std::string> lines;
  for (const VerifyCheck& check : report.checks) {
    std::string label = "  " + check.name + ":";
    // Pads the label so the results line up: "  sha256:" has 9 characters and gets 6 spaces. A
    // check name longer than 12 characters would be cut.
    label.resize(15, ' ');
    lines.push_back(label + (check.ok ? check.text : "FAILED: " + check.text));
    // For a check recorded by `add`, the look-up creates an empty list and nothing is printed
    // below it.
    for (const std::string& p : listed[check.name]) lines.push_back("    " + p);
  }
  report.lines = std::move(lines);
  report.accepted = report.problems.empty();
  return report;
}

// Names and texts go through append_json_string, which also writes their quotes, because problem
// texts can hold file names from the archive.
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

// Returns 1 both when the check cannot start and when the package is not sound; in the first case
// the reason goes to `err` and nothing to `out`.
int verify_command(Platform& os, const VerifyOptions& options, std::ostream& out,
                   std::ostream& err) {
  auto fail = [&err](const std::string& why) {
    err << "brackmoss-publish verify: " << why << "\n";
    return 1;
  };
  // Either `key` or `updater` must be set; `key` wins if both are. Only the updater's file may be
  // a binary.
  Result<std::string> pem = options.key
                                ? public_key_from_file(os, *options.key, /*allow_binary=*/false)
                                : public_key_from_file(os, *options.updater, /*allow_binary=*/true);
  if (!pem.ok()) return fail(pem.error());
  Manifest manifest;
  // A manifest, with "-" for standard input, takes the place of the four separate options; without
  // one, all four must be set.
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
  // The values are matched by position, so their order has to follow VerifyInput's members.
  const VerifyInput input{pem.value(),
                          manifest.version,
                          manifest.filename,
                          manifest.sha256,
                          manifest.signature_hex,
                          Path(options.archive),
                          options.exe,
                          std::nullopt};
  VerifyInput checked = input;
  if (options.base) checked.base = Path(*options.base);
  if (options.base_updater) checked.base_updater = Path(*options.base_updater);
  const VerifyReport report = verify_package(os, checked);
  // With JSON the report is the whole output; the closing verdict line is left out so that a
  // parser can read it.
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
