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
#include "package/delta2.h"
#include "package/marker_format.h"
#include "package/patch_format.h"
#include "publish/build_check.h"
#include "publish/delta_formats.h"
#include "publish/keys.h"
#include "publish/pack.h"
#include "publish/patch.h"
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
  std::optional<FileSum> sum;  // of a file read to its end
  std::size_t index = 0;       // in the archive
};

struct ArchiveContents {
  std::vector<ArchiveEntry> entries;
  std::vector<std::string> skipped;  // names the updater does not extract
  // The markers, a patch's description and its new marker: landing path ->
  // bytes.
  std::map<std::string, std::string> texts;
  std::vector<std::string> read_errors;
};

// The texts verify reads whole.
bool kept_text(const std::string& landing) {
  return landing == kInstallMarkerName ||
         landing == std::string(kTopFolder) + "/" + kInstallMarkerName ||
         landing == patch_description_entry() || landing == patch_whole_entry(kInstallMarkerName);
}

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
  std::vector<char> buffer(64u << 10);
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
    ArchiveEntry e{info.name, landing_path(info.name), false, info.unix_symlink, std::nullopt, i};
    e.directory = !info.name.empty() && is_separator(info.name.back());
    const bool keep = !e.directory && kept_text(e.landing);
    std::string data;
    if (!e.directory) {
      Sha256 hash;
      FileSum sum;
      for (;;) {
        Result<std::size_t> n = entry.value().read(buffer.data(), buffer.size());
        if (!n.ok() && n.error_kind() == ErrorKind::kInterrupted) continue;
        if (!n.ok()) {
          contents.read_errors.push_back(info.name + ": " + n.error());
          break;
        }
        if (n.value() == 0) {
          Result<Sha256Digest> digest = hash.finish();
          if (digest.ok()) {
            sum.sha256 = digest.value();
            e.sum = sum;
          }
          break;
        }
        hash.update(buffer.data(), n.value());
        sum.size += n.value();
        if (keep && data.size() < kMarkerReadLimit) data.append(buffer.data(), n.value());
      }
    }
    if (keep) contents.texts[e.landing] = std::move(data);
    contents.entries.push_back(std::move(e));
  }
  return contents;
}

std::string sum_text(const FileSum& sum) {
  return std::to_string(sum.size) + " bytes, SHA-256 " + lower_hex(sum.sha256);
}

// Shipped files below the build's root (the marker included), each with the
// size and digest of its entry when it was read whole.
using Shipped = std::map<std::string, std::optional<FileSum>>;

const char kMarkerRules[] =
    " must be UTF-8 without a byte-order mark, its first line exactly brackmoss-install 1 or "
    "brackmoss-install 2, and every line of a format 2 marker {size}<TAB>{sha256}<TAB>{path}";

// The install marker against what the build ships. A format 2 marker's
// sizes and digests must be those of the shipped files.
void check_marker(const std::optional<std::string>& bytes, const std::string& marker_path,
                  const Shipped& shipped, std::vector<std::string>& problems) {
  if (!bytes) {
    problems.push_back("install marker missing: " + marker_path +
                       " (without it no later update can remove a file this build ships)");
    return;
  }
  std::map<std::string, std::optional<FileSum>> listed;
  if (MarkerFiles files = parse_install_marker_files(*bytes)) {
    for (const MarkerFile& f : *files) listed[landing_path(f.relative)] = f.sum;
  } else if (std::optional<std::vector<std::string>> lines = format_one_marker_lines(*bytes)) {
    for (const std::string& line : *lines) {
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
  for (const auto& [f, sum] : shipped) {
    if (listed.count(f) == 0)
      problems.push_back("shipped file missing from the install marker: " + f);
  }
  for (const auto& [f, sum] : listed) {
    const auto found = shipped.find(f);
    if (found == shipped.end()) {
      problems.push_back("install marker lists a file the build does not ship: " + f);
    } else if (sum && found->second && *sum != *found->second) {
      problems.push_back("shipped file differs from its install marker line: " + f + " (" +
                         sum_text(*found->second) + "; the marker says " + sum_text(*sum) + ")");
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
  const StagedRoot chosen = choose_staged_root(exe_in_folder, exe_at_top);
  const bool in_folder =
      chosen == StagedRoot::kInTopFolder || (chosen == StagedRoot::kNone && any_in_folder);
  const std::string root = in_folder ? folder : "";
  *root_shown = in_folder ? folder : "the archive's top level";

  BuildListing build;
  Shipped shipped;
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
    shipped.emplace(relative, e.sum);
    if (relative != kInstallMarkerName) build.files.push_back(BuildFile{relative, false, 0});
  }
  build.directories.assign(directories.begin(), directories.end());
  BuildProblems found = build_problems(build, exe);
  if (found.executable_missing) {
    std::string& p = found.lines.back();
    for (const ArchiveEntry& e : contents.entries) {
      const std::size_t slash = e.landing.rfind('/');
      const std::string_view leaf =
          std::string_view(e.landing).substr(slash == std::string::npos ? 0 : slash + 1);
      if (!e.directory && equal_ignoring_ascii_case(leaf, exe)) {
        p += "; did you mean " + e.landing + "?";
        break;
      }
    }
  }
  problems.insert(problems.end(), found.lines.begin(), found.lines.end());

  const auto marker = contents.texts.find(root + kInstallMarkerName);
  check_marker(
      marker == contents.texts.end() ? std::nullopt : std::optional<std::string>(marker->second),
      root + kInstallMarkerName, shipped, problems);
  return problems;
}

bool is_patch(const ArchiveContents& contents) {
  for (const ArchiveEntry& e : contents.entries) {
    if (!e.directory && e.landing == patch_description_entry()) return true;
  }
  return false;
}

// A patch package as its checks read it; paths below "files/" and
// "deltas/" in their landing form.
struct PatchView {
  std::optional<PatchDescription> description;
  std::optional<std::vector<MarkerFile>> marker;
  std::map<std::string, const ArchiveEntry*> whole;
  std::map<std::string, const ArchiveEntry*> deltas;
};

// The checks of a patch that need no base: its layout, its description, its
// new marker (format 2, listing the executable at the top level, names the
// updater can install), and every file shipped whole or as a delta accounted
// for by them.
std::vector<std::string> patch_problems(const ArchiveContents& contents, const std::string& exe,
                                        PatchView& view) {
  std::vector<std::string> problems;
  for (const std::string& name : contents.skipped) {
    problems.push_back("entry the updater skips (it would land outside the staging directory): " +
                       utf8_lossy(name));
  }
  const std::string top = std::string(kPatchFolder) + "/";
  const std::string files = patch_whole_entry("");
  const std::string deltas = patch_delta_entry("");
  for (const ArchiveEntry& e : contents.entries) {
    if (e.landing.empty()) continue;
    if (e.directory) {
      if (e.landing != kPatchFolder && !e.landing.starts_with(top)) {
        problems.push_back("entry outside the top folder " + std::string(kPatchFolder) +
                           " of a patch: " + utf8_lossy(e.name));
      }
      continue;
    }
    if (e.landing == patch_description_entry()) continue;
    if (e.symlink) {
      problems.push_back("symbolic link: " + utf8_lossy(e.name));
    } else if (e.landing.starts_with(files) && e.landing.size() > files.size()) {
      view.whole[e.landing.substr(files.size())] = &e;
    } else if (e.landing.starts_with(deltas) && e.landing.size() > deltas.size()) {
      view.deltas[e.landing.substr(deltas.size())] = &e;
    } else if (e.landing.starts_with(top)) {
      problems.push_back("entry a patch has no place for: " + utf8_lossy(e.name));
    } else {
      problems.push_back("entry outside the top folder " + std::string(kPatchFolder) +
                         " of a patch: " + utf8_lossy(e.name));
    }
  }

  const std::string description_name = top + kPatchDescriptionName;
  const auto description = contents.texts.find(description_name);
  if (description != contents.texts.end()) {
    Result<PatchDescription> parsed = parse_patch_description(description->second);
    if (parsed.ok()) {
      view.description = std::move(parsed.value());
    } else {
      problems.push_back("patch description " + description_name + " unusable: " + parsed.error());
    }
  }
  const std::string marker_name = files + kInstallMarkerName;
  const auto marker = contents.texts.find(marker_name);
  if (marker == contents.texts.end()) {
    problems.push_back("new install marker missing: " + marker_name);
    return problems;
  }
  MarkerFiles listed_files = parse_install_marker_files(marker->second);
  if (!listed_files) {
    problems.push_back("new install marker unusable: " + marker_name +
                       " must be a format 2 marker (first line brackmoss-install 2, then "
                       "{size}<TAB>{sha256}<TAB>{path} lines)");
    return problems;
  }
  view.marker = std::move(*listed_files);

  // The new build's names, as the updater would install them.
  std::map<std::string, std::optional<FileSum>> listed;
  BuildListing build;
  std::set<std::string> directories;
  for (const MarkerFile& f : *view.marker) {
    const std::string relative = landing_path(f.relative);
    listed[relative] = f.sum;
    for (std::size_t slash = relative.find('/'); slash != std::string::npos;
         slash = relative.find('/', slash + 1)) {
      directories.insert(relative.substr(0, slash));
    }
    if (relative != kInstallMarkerName) build.files.push_back(BuildFile{relative, false, 0});
  }
  build.directories.assign(directories.begin(), directories.end());
  BuildProblems listed_problems = build_problems(build, exe);
  if (listed_problems.executable_missing) {
    listed_problems.lines.back() =
        "executable missing from the new install marker's top level: " + exe;
  }
  problems.insert(problems.end(), listed_problems.lines.begin(), listed_problems.lines.end());

  for (const auto& [relative, e] : view.whole) {
    const auto found = listed.find(relative);
    if (found == listed.end()) {
      problems.push_back("file shipped whole but not in the new install marker: " + relative);
    } else if (found->second && e->sum && *found->second != *e->sum) {
      problems.push_back("file shipped whole differs from the new install marker: " + relative +
                         " (" + sum_text(*e->sum) + "; the marker says " +
                         sum_text(*found->second) + ")");
    }
  }
  if (view.description) {
    std::set<std::string> targets;
    for (const PatchDelta& d : view.description->deltas) {
      const std::string relative = landing_path(d.target);
      targets.insert(relative);
      if (view.deltas.count(relative) == 0) {
        problems.push_back("delta in the description without its stream: " + d.target);
      }
      const auto found = listed.find(relative);
      if (found == listed.end() || !found->second) {
        problems.push_back("delta target not in the new install marker: " + d.target);
      }
      if (view.whole.count(relative) != 0) {
        problems.push_back("file both shipped whole and rebuilt by a delta: " + d.target);
      }
    }
    for (const auto& [relative, e] : view.deltas) {
      if (targets.count(relative) == 0) {
        problems.push_back("delta stream the description does not list: " + relative);
      }
    }
  }
  return problems;
}

// A delta entry of the archive as the File apply_delta reads once through.
class EntryFile : public File {
 public:
  explicit EntryFile(ZipEntryReader& entry) : entry_(entry) {}
  Result<std::size_t> read(void* buffer, std::size_t size) override {
    return entry_.read(buffer, size);
  }
  Result<std::size_t> write(const void*, std::size_t) override {
    return Error{"an archive entry is read only"};
  }
  Status seek(std::uint64_t) override { return Error{"an archive entry is read in order"}; }
  Result<std::uint64_t> size() override { return entry_.entry().uncompressed_size; }

 private:
  ZipEntryReader& entry_;
};

// Where a rebuilt file goes when only its size and digest matter.
class DiscardFile : public File {
 public:
  Result<std::size_t> read(void*, std::size_t) override { return std::size_t{0}; }
  Result<std::size_t> write(const void*, std::size_t size) override {
    size_ += size;
    return size;
  }
  Status seek(std::uint64_t offset) override {
    size_ = std::max(size_, offset);
    return success();
  }
  Result<std::uint64_t> size() override { return size_; }

 private:
  std::uint64_t size_ = 0;
};

// A delta entry's format by its magic; 0 when it has none known.
int delta_format_of(ZipReader& reader, std::size_t index) {
  Result<ZipEntryReader> entry = reader.entry(index);
  if (!entry.ok()) return 0;
  char magic[kDeltaMagicSize];
  std::size_t got = 0;
  while (got < sizeof magic) {
    Result<std::size_t> n = entry.value().read(magic + got, sizeof magic - got);
    if (!n.ok() || n.value() == 0) return 0;
    got += n.value();
  }
  const std::string_view given(magic, sizeof magic);
  if (given == kDelta2Magic) return 2;
  return given == kDeltaMagic ? 1 : 0;
}

// Rebuilds every file of the new build from the patch and the base package,
// as the updater would from the patch and an installation of the base, and
// compares each with the new marker: whole files were compared with it in
// the contents check, deltas are applied to the base's files, unchanged
// files must have the same size and digest in the base. The base's own files
// are checked against its marker too.
std::vector<std::string> rebuild_problems(Platform& os, const VerifyInput& input,
                                          const PatchView& view, std::string* ok_text) {
  if (!view.description || !view.marker) {
    return {"cannot rebuild: the patch's description or new install marker is unusable"};
  }
  Result<BasePackage> read = read_base_package(os, *input.base);
  if (!read.ok()) return {read.error()};
  const BasePackage& base = read.value();
  if (view.description->base != base.id) {
    return {"the patch's base " + lower_hex(view.description->base) + " is not the build of " +
            base.archive.text() + " (" + lower_hex(base.id) + ")"};
  }
  std::vector<std::string> problems;
  std::map<std::string, std::size_t> base_by_name;
  for (std::size_t i = 0; i < base.files.size(); ++i) {
    if (base.files[i].sum) base_by_name.emplace(base.files[i].relative, i);
  }
  std::map<std::string, std::size_t> source_of;  // target landing -> base file
  std::vector<bool> wanted(base.files.size(), false);
  for (const PatchDelta& d : view.description->deltas) {
    const auto found = base_by_name.find(d.source);
    if (found == base_by_name.end()) {
      problems.push_back("delta source not in the base's install marker: " + d.source + " (for " +
                         d.target + ")");
      continue;
    }
    source_of[landing_path(d.target)] = found->second;
    wanted[found->second] = true;
  }
  ScratchDir scratch(os);
  Status made = scratch.create();
  if (!made.ok()) return {made.error()};
  Result<DeltaFormatChoice> readable =
      choose_delta_format(os, base, input.base_updater, scratch.path());
  if (!readable.ok()) return {readable.error()};
  Result<std::vector<std::string>> base_read =
      read_base_files(os, base, wanted, scratch.path(), /*check_all=*/true);
  if (!base_read.ok()) return {base_read.error()};
  problems.insert(problems.end(), base_read.value().begin(), base_read.value().end());

  Result<std::unique_ptr<File>> archive = os.open_read(input.archive);
  if (!archive.ok()) return {"open archive: " + archive.error()};
  Result<ZipReader> reader = ZipReader::open(*archive.value());
  if (!reader.ok()) return {"read zip: " + reader.error()};
  std::size_t whole = 0;
  std::size_t rebuilt = 0;
  std::size_t unchanged = 0;
  for (const MarkerFile& f : *view.marker) {
    if (!f.sum) continue;
    const std::string relative = landing_path(f.relative);
    if (view.whole.count(relative) != 0) {
      ++whole;
      continue;
    }
    const auto delta = view.deltas.find(relative);
    const auto source = source_of.find(relative);
    if (delta != view.deltas.end() && source != source_of.end()) {
      // (Read before the entry is opened for the rebuild: the reader has
      // one entry open at a time.) The patch is installed by the base build's updater: a delta it
      // cannot read would refuse the patch on every player's machine.
      if (const int format = delta_format_of(reader.value(), delta->second->index);
          format > readable.value().format) {
        problems.push_back("delta of " + f.relative + " is of format " + std::to_string(format) +
                           ", which the base build's updater does not read (" +
                           readable.value().why + ")");
        continue;
      }
      const Path source_path = base_file_path(scratch.path(), source->second);
      Result<std::unique_ptr<File>> source_file = os.open_read(source_path);
      Result<ZipEntryReader> entry = reader.value().entry(delta->second->index);
      if (!source_file.ok() || !entry.ok()) {
        problems.push_back("cannot rebuild " + f.relative + ": " +
                           (source_file.ok() ? entry.error() : source_file.error()));
        continue;
      }
      EntryFile stream(entry.value());
      DiscardFile out;
      Sha256 hash;
      Result<std::uint64_t> size =
          apply_delta(stream, *source_file.value(), base.files[source->second].sum->size,
                      f.sum->size, out, hash);
      if (!size.ok()) {
        problems.push_back("delta of " + f.relative + " fails: " + size.error());
        continue;
      }
      Result<Sha256Digest> digest = hash.finish();
      if (!digest.ok()) return {digest.error()};
      const FileSum got{size.value(), digest.value()};
      if (got != *f.sum) {
        problems.push_back("rebuilt file differs from the new install marker: " + f.relative +
                           " (" + sum_text(got) + "; the marker says " + sum_text(*f.sum) + ")");
      }
      ++rebuilt;
      continue;
    }
    if (delta != view.deltas.end() || source != source_of.end()) continue;  // reported above
    const auto in_base = base_by_name.find(f.relative);
    if (in_base == base_by_name.end()) {
      problems.push_back("file neither shipped nor in the base: " + f.relative);
    } else if (*base.files[in_base->second].sum != *f.sum) {
      problems.push_back("file not shipped but changed since the base: " + f.relative + " (" +
                         sum_text(*base.files[in_base->second].sum) +
                         " in the base; the marker says " + sum_text(*f.sum) + ")");
    } else {
      ++unchanged;
    }
  }
  *ok_text = "OK (" + std::to_string(whole) + " whole, " + std::to_string(rebuilt) +
             " rebuilt from deltas, " + std::to_string(unchanged) + " unchanged from the base)";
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
  // A check with a list of problems, each its own line below the check's.
  std::map<std::string, std::vector<std::string>> listed;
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
    std::string ok_text;
    if (is_patch(c)) {
      PatchView view;
      add_listed("contents", patch_problems(c, input.exe, view),
                 "OK (a patch under " + std::string(kPatchFolder) + "/)");
      if (input.base) {
        const std::vector<std::string> problems = rebuild_problems(os, input, view, &ok_text);
        add_listed("rebuild", problems, ok_text);
      } else {
        add("rebuild", Error{"a patch: give --base OLD.zip, the full package it patches, to "
                             "check that it rebuilds the new build"});
      }
    } else {
      std::string root;
      const std::vector<std::string> problems = content_problems(c, input.exe, &root);
      add_listed("contents", problems, "OK (the build under " + root + ")");
      if (input.base) add("rebuild", success(), "OK (a full package: nothing to rebuild)");
    }
  }

  // Lines: each check, its own problems indented below it.
  std::vector<std::string> lines;
  for (const VerifyCheck& check : report.checks) {
    std::string label = "  " + check.name + ":";
    label.resize(15, ' ');
    lines.push_back(label + (check.ok ? check.text : "FAILED: " + check.text));
    for (const std::string& p : listed[check.name]) lines.push_back("    " + p);
  }
  report.lines = std::move(lines);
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
