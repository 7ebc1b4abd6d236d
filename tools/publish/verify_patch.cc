/*
 * Checks a patch archive in two passes that share a PatchView. patch_problems runs first: it
 * parses the description, sorts the entries into whole files and delta streams and, when the new
 * marker ships whole, accounts for the files it lists. rebuild_problems then takes that view and
 * the base package, applies the usable deltas in a scratch folder and compares the results with
 * the marker; for a description of version 2 it first rebuilds the marker itself. Content problems
 * are gathered as lines, so one run can show many, while a failure such as a file that cannot be
 * created ends the rebuild with that error alone.
 */
#include "publish/verify_patch.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/text.h"
#include "base/unicode.h"
#include "package/delta2.h"
#include "package/patch_format.h"
#include "package/source_chain.h"
#include "publish/build_check.h"
#include "publish/delta_formats.h"
#include "publish/patch.h"
#include "publish/rebuild_check.h"
#include "zip/zip_reader.h"

namespace bm::publish {

namespace {

std::string outside_patch(const ArchiveEntry& e) {
  return "entry outside the top folder " + std::string(kPatchFolder) +
         " of a patch: " + utf8_lossy(e.name);
}

// The patch's layout: every entry in its place below the top folder, by the
// description's version (`numbered`: 2). Fills the view's whole files and
// delta streams, by path in the new build, or by number.
std::vector<std::string> layout_problems(const ArchiveContents& contents, bool numbered,
                                         PatchView& view) {
  std::vector<std::string> problems = skipped_problems(contents);
  const std::string top = patch_entry("");
  const std::string files = patch_whole_entry("");
  const std::string deltas =
      numbered ? patch_entry(std::string(kPatchNumberedDeltasFolder) + "/") : patch_delta_entry("");
  std::map<std::string, const ArchiveEntry*> whole;
  std::map<std::string, const ArchiveEntry*> streams;
  for (const ArchiveEntry& e : contents.entries) {
    if (e.landing.empty()) continue;
    if (e.directory) {
      // The top folder is compared by its whole name, since the prefix test is for what lies below
      // it. Folders need no slot in the view: only files are sorted further down.
      if (e.landing != kPatchFolder && !e.landing.starts_with(top)) {
        problems.push_back(outside_patch(e));
      }
      continue;
    }
    // The description and, in version 2, the marker's delta are fetched by name in
    // read_description and read_patch_texts, so they are passed over here. In a version 1 patch an
    // entry at the marker delta's place goes on to the tests below.
    if (e.landing == patch_description_entry()) continue;
    if (numbered && e.landing == patch_marker_delta_entry()) continue;
    if (e.symlink) {
      problems.push_back("symbolic link: " + utf8_lossy(e.name));
    } else if (e.landing.starts_with(files) && e.landing.size() > files.size()) {
      // The key is the path in the new build, without the folder prefix. The size test above keeps
      // an empty key out of the map.
      whole[e.landing.substr(files.size())] = &e;
    } else if (e.landing.starts_with(deltas) && e.landing.size() > deltas.size()) {
      streams[e.landing.substr(deltas.size())] = &e;
    } else if (e.landing.starts_with(top)) {
      problems.push_back("entry a patch has no place for: " + utf8_lossy(e.name));
    } else {
      problems.push_back(outside_patch(e));
    }
  }
  // The maps iterate in path order, so contents.whole[i] and whole_entries[i] are the same file
  // whatever the archive's order. The accounting answers with indexes into contents.whole, which
  // place_whole_sources uses on whole_entries. The pointers lead into contents.entries, so the
  // ArchiveContents must outlive the view and its copies.
  for (const auto& [relative, e] : whole) {
    view.contents.whole.push_back(WholeFile{relative, e->sum});
    view.whole_entries.push_back(e);
  }
  // Set even when the patch has no streams: an empty list says there are none, while an unset one,
  // as marker_problems leaves it without a description, says they cannot be placed.
  view.contents.streams.emplace();
  for (const auto& [relative, e] : streams) {
    view.contents.streams->push_back(relative);
    view.stream_entries.push_back(e);
  }
  return problems;
}

// The description, parsed into the view.
void read_description(const ArchiveContents& contents, PatchView& view,
                      std::vector<std::string>& problems) {
  const std::string description_name = patch_description_entry();
  const auto description = contents.texts.find(description_name);
  // With no text, or one that does not parse, view.description stays unset. patch_problems then
  // reads the layout as version 1, and rebuild_problems refuses to start.
  if (description != contents.texts.end()) {
    Result<PatchDescription> parsed = parse_patch_description(description->second);
    if (parsed.ok()) {
      view.description = std::move(parsed.value());
    } else {
      problems.push_back("patch description " + description_name + " unusable: " + parsed.error());
    }
  }
}

// The new marker parsed into the view: the text shipped whole, or the one
// rebuilt from the base's.
void read_new_marker(const std::string& marker_name, const std::string& text, PatchView& view,
                     std::vector<std::string>& problems) {
  // On failure view.marker stays unset, which is how the callers learn that there is nothing to
  // account by. `marker_name` serves only the message: for a rebuilt marker it is the name of the
  // delta's entry.
  MarkerFiles listed_files = parse_install_marker_files(text);
  if (!listed_files) {
    problems.push_back("new install marker unusable: " + marker_name +
                       " must be a format 2 marker (first line brackmoss-install 2, then "
                       "{size}<TAB>{sha256}<TAB>{path} lines)");
    return;
  }
  view.marker = std::move(*listed_files);
}

// The shipped marker of a version 1 patch; the marker's delta of a version 2.
void read_patch_texts(const ArchiveContents& contents, PatchView& view,
                      std::vector<std::string>& problems) {
  const std::string marker_name = patch_whole_entry(kInstallMarkerName);
  const auto marker = contents.texts.find(marker_name);
  // A patch without a usable description takes the version 1 path below, so its shipped marker is
  // still checked. In version 2 view.marker stays unset until rebuild_marker fills it, because the
  // base's marker is needed for that.
  if (view.description && view.description->version == 2) {
    if (marker != contents.texts.end()) {
      problems.push_back("new install marker shipped whole in a patch that rebuilds it: " +
                         marker_name);
    }
    const auto delta = contents.texts.find(patch_marker_delta_entry());
    if (delta == contents.texts.end()) {
      problems.push_back("the new install marker's delta missing: " + patch_marker_delta_entry());
    } else {
      view.marker_delta = delta->second;
    }
    return;
  }
  if (marker == contents.texts.end()) {
    problems.push_back("new install marker missing: " + marker_name);
    return;
  }
  read_new_marker(marker_name, marker->second, view, problems);
}

// pack's checks on the new build's names, as the updater would install them.
std::vector<std::string> listed_build_problems(const std::vector<MarkerFile>& marker,
                                               const std::string& exe) {
  BuildListing build;
  std::set<std::string> directories;
  for (const MarkerFile& f : marker) {
    // The marker lists files only, so the folders are derived from their paths, the set keeping
    // each one once. The marker's own line is left out of the files but still adds its parent
    // folders, if it has them.
    const std::string relative = landing_path(f.relative);
    add_parent_folders(relative, directories);
    if (relative != kInstallMarkerName) build.files.push_back(BuildFile{relative, false, 0});
  }
  build.directories.assign(directories.begin(), directories.end());
  BuildProblems problems = build_problems(build, exe);
  if (problems.executable_missing) {
    // The executable's line is taken to be the last one. It is reworded because the names come
    // from the marker here, not from a folder on disk.
    problems.lines.back() = "executable missing from the new install marker's top level: " + exe;
  }
  return problems.lines;
}

// A problem of the patch's accounting, as verify says it.
std::string problem_text(const PatchProblem& problem, const PatchView& view,
                         const std::vector<MarkerFile>* base_files) {
  // The meaning of problem.item depends on the fault: an index into the whole files, the deltas or
  // the streams. problem.file indexes the new marker, which must be set, and problem.base the
  // base's files.
  const PatchContents& c = view.contents;
  const std::vector<MarkerFile>& marker = *view.marker;
  switch (problem.fault) {
    case PatchFault::kWholeNotInNewBuild:
      return "file shipped whole but not in the new install marker: " +
             c.whole[problem.item].relative;
    case PatchFault::kWholeDiffers:
      return "file shipped whole differs from the new install marker: " +
             c.whole[problem.item].relative + " (" + sum_text(*c.whole[problem.item].sum) +
             "; the marker says " + sum_text(*marker[problem.file].sum) + ")";
    case PatchFault::kDeltaWithoutStream:
      return "delta in the description without its stream: " + c.deltas[problem.item].target;
    case PatchFault::kTargetNotInNewBuild:
      return "delta target not in the new install marker: " + c.deltas[problem.item].target;
    case PatchFault::kTargetArrivesTwice:
      return "file both shipped whole and rebuilt by a delta: " + c.deltas[problem.item].target;
    case PatchFault::kStreamNotInDescription:
      return "delta stream the description does not list: " + (*c.streams)[problem.item];
    case PatchFault::kSourceNotInBase:
      return "delta source not in the base's install marker: " +
             c.deltas[problem.item].sources[problem.source].path + " (for " +
             c.deltas[problem.item].target + ")";
    case PatchFault::kSourceNotReady:
      return "delta source of the new build neither shipped whole nor rebuilt before it: " +
             c.deltas[problem.item].sources[problem.source].path + " (for " +
             c.deltas[problem.item].target + ")";
    case PatchFault::kNotInBase:
      return "file neither shipped nor in the base: " + marker[problem.file].relative;
    case PatchFault::kChangedSinceBase:
      break;
  }
  // Reached for kChangedSinceBase alone, the one fault that reads `base_files`. The other texts do
  // without it, so marker_problems can pass null when it accounts without a base.
  const MarkerFile& f = marker[problem.file];
  return "file not shipped but changed since the base: " + f.relative + " (" +
         sum_text(*(*base_files)[problem.base].sum) + " in the base; the marker says " +
         sum_text(*f.sum) + ")";
}

// What rebuilding one file needs: the patch's entries, the base's files as
// read_base_files left them, the new build's files that deltas read (in
// `new_dir`), and the accounting.
struct Rebuild {
  Platform& os;
  ZipReader& patch;
  const BasePackage& base;
  const Path& base_dir;
  const Path& new_dir;
  const PatchView& view;
  const PatchAccount& account;
  const DeltaFormatChoice& readable;  // by the base build's updater
};

// Where a new build's file that a delta reads is kept.
Path new_file_path(const Path& dir, std::size_t index) {
  return dir.join("n" + std::to_string(index));
}

// A delta entry's format by its magic; 0 when it has none known.
int delta_format_of(ZipReader& reader, std::size_t index) {
  // The entry is open only inside this function, which leaves the reader free for rebuild_file to
  // open the same entry again from its start.
  Result<ZipEntryReader> entry = reader.entry(index);
  if (!entry.ok()) return 0;
  char magic[kDeltaMagicSize];
  ZipEntryFile data(entry.value());
  Result<std::size_t> got = read_up_to(data, magic, sizeof magic);
  // An entry too short to hold a magic counts as unknown. Format 0 is never above the readable
  // one, so such a delta passes the format test in rebuild_file and goes on to apply_delta.
  if (!got.ok() || got.value() != sizeof magic) return 0;
  const std::string_view given(magic, sizeof magic);
  if (given == kDelta2Magic) return 2;
  if (given == kDelta3Magic) return 3;
  if (given == kDelta4Magic) return 4;
  return given == kDeltaMagic ? 1 : 0;
}

// Applies delta `d` to its sources; false when it could not be applied, and
// so rebuilt nothing. A file rebuilt with other content is a problem too.
// The rebuilt file is kept in new_dir when `keep`: a later delta reads it.
Result<bool> rebuild_file(const Rebuild& r, std::size_t d, const std::vector<bool>& in_place,
                          bool keep, std::vector<std::string>& problems) {
  const PatchDelta& delta = r.view.contents.deltas[d];
  const DeltaUse& use = r.account.deltas[d];
  // The optionals are dereferenced unchecked here and below: rebuild_all calls this only for a
  // delta whose stream, target and sources were all found.
  const MarkerFile& f = (*r.view.marker)[*use.target];
  // The patch is installed by the base build's updater: a delta it cannot
  // read would refuse the patch on every player's machine. (Read before the
  // entry is opened for the rebuild: the reader has one entry open at a time.)
  const std::size_t index = r.view.stream_entries[*use.stream]->index;
  if (const int format = delta_format_of(r.patch, index); format > r.readable.format) {
    problems.push_back("delta of " + f.relative + " is of format " + std::to_string(format) +
                       ", which the base build's updater does not read (" + r.readable.why + ")");
    return false;
  }
  // A second test, on what the delta reads and not on its magic: a delta whose magic says format 2
  // but which reads several files, or a file of the new build, passes the test above and is
  // stopped here when the updater reads only format 2.
  if (!is_single_base_delta(delta) && r.readable.format < 3) {
    problems.push_back("delta of " + f.relative + " reads " + sources_text(delta) +
                       ", which needs format 3, which the base build's updater does not read (" +
                       r.readable.why + ")");
    return false;
  }
  // The chain is given plain references, so `opened` owns the files until the delta has been
  // applied. Growing the vector moves the pointers, not the files they point to.
  std::vector<std::unique_ptr<File>> opened;
  SourceChain chain;
  for (std::size_t k = 0; k < delta.sources.size(); ++k) {
    // The index is into the new marker for a source of the new build and into the base's files
    // otherwise. The two must not be mixed: the same number names unrelated files in each.
    const std::size_t s = *use.sources[k];
    const bool from_new = delta.sources[k].from == SourceFrom::kNew;
    // A source is in place only once its content has matched the marker. Stopping here names the
    // source as the cause, where applying the delta to wrong or absent bytes would blame this
    // delta.
    if (from_new && !in_place[s]) {
      problems.push_back("cannot rebuild " + f.relative + ": its source " + delta.sources[k].path +
                         " was not rebuilt");
      return false;
    }
    const Path path = from_new ? new_file_path(r.new_dir, s) : base_file_path(r.base_dir, s);
    Result<std::unique_ptr<File>> source_file = r.os.open_read(path);
    if (!source_file.ok()) {
      problems.push_back("cannot rebuild " + f.relative + ": " + source_file.error());
      return false;
    }
    opened.push_back(std::move(source_file.value()));
    // Sources are added in the description's order, with the sizes the markers list for them.
    chain.add(*opened.back(), from_new ? (*r.view.marker)[s].sum->size : r.base.files[s].sum->size);
  }
  Result<ZipEntryReader> entry = r.patch.entry(index);
  if (!entry.ok()) {
    problems.push_back("cannot rebuild " + f.relative + ": " + entry.error());
    return false;
  }
  std::unique_ptr<File> kept;
  if (keep) {
    const Path to = new_file_path(r.new_dir, *use.target);
    Result<std::unique_ptr<File>> made = r.os.create_file(to, 0600);
    // Failing to create a file in the scratch folder says nothing about the patch, so it is
    // returned as an error and ends the whole rebuild instead of becoming a problem line.
    if (!made.ok()) return Error{"create " + to.text() + ": " + made.error()};
    kept = std::move(made.value());
  }
  ZipEntryFile stream(entry.value());
  DiscardFile discarded;
  // The hash is filled either way, so a file that no delta reads is checked without being written
  // to disk.
  File& out = kept ? *kept : discarded;
  Sha256 hash;
  Result<std::uint64_t> size =
      apply_delta(stream, chain, chain.size().value(), f.sum->size, out, hash);
  if (!size.ok()) {
    problems.push_back("delta of " + f.relative + " fails: " + size.error());
    return false;
  }
  Result<Sha256Digest> digest = hash.finish();
  if (!digest.ok()) return digest.error_value();
  const FileSum got{size.value(), digest.value()};
  // Size and digest must both match. A kept file with other content stays in new_dir, but
  // returning false leaves its in_place flag unset, so no later delta reads it.
  if (got != *f.sum) {
    problems.push_back("rebuilt file differs from the new install marker: " + f.relative + " (" +
                       sum_text(got) + "; the marker says " + sum_text(*f.sum) + ")");
    return false;
  }
  return true;
}

// The new build's files that deltas read: which ones, by index in the new
// marker.
std::vector<bool> new_sources(const Rebuild& r) {
  std::vector<bool> read(r.view.marker->size(), false);
  for (std::size_t d = 0; d < r.view.contents.deltas.size(); ++d) {
    const PatchDelta& delta = r.view.contents.deltas[d];
    for (std::size_t k = 0; k < delta.sources.size(); ++k) {
      const std::optional<std::size_t>& s = r.account.deltas[d].sources[k];
      // Sources that were not found are passed over; their deltas are not applied. Example: if
      // delta 0 rebuilds file 4 and delta 1 reads it as a source of the new build, read[4] is set,
      // so rebuild_file keeps the output of delta 0 as "n4".
      if (delta.sources[k].from == SourceFrom::kNew && s) read[*s] = true;
    }
  }
  return read;
}

// Copies the whole files that deltas read out of the patch into new_dir;
// gives which are in place.
Result<std::vector<bool>> place_whole_sources(const Rebuild& r, const std::vector<bool>& read) {
  std::vector<bool> in_place(read.size(), false);
  // One buffer of 1 MiB (1 << 20 = 1048576 bytes) serves all the files in turn.
  std::vector<char> buffer(std::size_t{1} << 20);
  for (std::size_t i = 0; i < read.size(); ++i) {
    const Arrival& arrival = r.account.arrivals[i];
    // Only whole files are copied here. Sources that are themselves rebuilt get in place later,
    // when rebuild_all has applied their delta.
    if (!read[i] || arrival.how != Arrival::How::kWhole) continue;
    Result<ZipEntryReader> entry = r.patch.entry(r.view.whole_entries[arrival.from]->index);
    if (!entry.ok()) continue;  // not in place: the delta that reads it says so
    const Path to = new_file_path(r.new_dir, i);
    Result<std::unique_ptr<File>> out = r.os.create_file(to, 0600);
    if (!out.ok()) return Error{"create " + to.text() + ": " + out.error()};
    ZipEntryFile data(entry.value());
    // sum_of returns one result for reading and writing alike, so the sink notes its own failure.
    // A failed write ends the rebuild, while an entry that cannot be read only stays out of place.
    std::optional<Error> write_failed;
    Result<FileSum> sum = sum_of(data, buffer, [&](std::string_view piece) {
      Status written = write_all(*out.value(), piece.data(), piece.size());
      if (!written.ok()) write_failed = written.error_value();
      return written;
    });
    if (write_failed) return Error{"write " + to.text() + ": " + write_failed->text};
    in_place[i] = sum.ok() && sum.value() == *(*r.view.marker)[i].sum;
  }
  return in_place;
}

// Every file of the new build: counted whole, rebuilt or unchanged, or its
// problem given, in marker order; the deltas are applied in the order the
// updater applies them. Gives the OK text.
Result<std::string> rebuild_all(const Rebuild& r, std::vector<std::string>& problems) {
  const std::vector<MarkerFile>& marker = *r.view.marker;
  // Indexed by file, so that the last loop can give these problems in marker order. Other faults
  // are not taken up here: rebuild_problems adds the missing base sources, and marker_problems has
  // reported those that need no base.
  std::vector<const PatchProblem*> unaccounted(marker.size(), nullptr);
  for (const PatchProblem& p : r.account.problems) {
    if (p.fault == PatchFault::kNotInBase || p.fault == PatchFault::kChangedSinceBase) {
      unaccounted[p.file] = &p;
    }
  }
  const std::vector<bool> read = new_sources(r);
  Result<std::vector<bool>> in_place = place_whole_sources(r, read);
  if (!in_place.ok()) return in_place.error_value();
  // Problems are held per file because deltas run in the description's order while the report
  // follows the marker's.
  std::vector<std::vector<std::string>> rebuild_found(marker.size());
  std::vector<bool> rebuilt_ok(marker.size(), false);
  for (std::size_t d = 0; d < r.view.contents.deltas.size(); ++d) {
    const DeltaUse& use = r.account.deltas[d];
    // Reported already; a target that arrives twice is rebuilt by its first.
    if (!use.stream || !use.target || !use.all_sources_found()) continue;
    // An arrival names the one delta that counts for its file. If deltas 2 and 5 both target file
    // 7 and arrivals[7].from is 2, delta 5 is skipped and cannot overwrite the result.
    if (r.account.arrivals[*use.target].how != Arrival::How::kRebuilt ||
        r.account.arrivals[*use.target].from != d) {
      continue;
    }
    Result<bool> applied =
        rebuild_file(r, d, in_place.value(), read[*use.target], rebuild_found[*use.target]);
    if (!applied.ok()) return applied.error_value();
    rebuilt_ok[*use.target] = applied.value();
    // Set straight after the delta succeeds, so that the deltas after it can read this file.
    if (applied.value()) in_place.value()[*use.target] = true;
  }
  std::size_t whole = 0;
  std::size_t rebuilt = 0;
  std::size_t unchanged = 0;
  for (std::size_t i = 0; i < marker.size(); ++i) {
    const MarkerFile& f = marker[i];
    // A line without a size and digest has nothing to compare, so it enters none of the counts.
    if (!f.sum) continue;
    switch (r.account.arrivals[i].how) {
      case Arrival::How::kWhole:
        ++whole;
        break;
      case Arrival::How::kRebuilt:
        // A delta skipped above has no lines here and is not counted, so the three counts can add
        // up to less than the number of files.
        problems.insert(problems.end(), rebuild_found[i].begin(), rebuild_found[i].end());
        if (rebuilt_ok[i]) ++rebuilt;
        break;
      case Arrival::How::kUnchanged:
        ++unchanged;
        break;
      case Arrival::How::kNone:
        if (unaccounted[i])
          problems.push_back(problem_text(*unaccounted[i], r.view, &r.base.files));
        break;
    }
  }
  return "OK (" + std::to_string(whole) + " whole, " + std::to_string(rebuilt) +
         " rebuilt from deltas, " + std::to_string(unchanged) + " unchanged from the base)";
}

// The checks of the new marker and of the accounting by it that need no base.
void marker_problems(const std::string& exe, PatchView& view, std::vector<std::string>& problems) {
  const std::vector<std::string> listed = listed_build_problems(*view.marker, exe);
  problems.insert(problems.end(), listed.begin(), listed.end());
  if (view.description) {
    // The accounting reads the deltas from view.contents, so they are copied there before
    // account_patch runs. In version 2 this happens inside rebuild_marker, ahead of the second
    // accounting, which has the base.
    view.contents.deltas = view.description->deltas;
    view.contents.numbered_streams = view.description->version == 2;
  } else {
    view.contents.streams.reset();  // without a description no stream can be placed
  }
  const PatchAccount account = account_patch(*view.marker, /*base_files=*/nullptr, view.contents);
  for (const PatchProblem& p : account.problems) {
    problems.push_back(problem_text(p, view, /*base_files=*/nullptr));
  }
}

// Version 2: the new marker rebuilt from the base's, checked against the
// description's size and digest and then as a shipped one is.
std::vector<std::string> rebuild_marker(const BasePackage& base, const std::string& exe,
                                        PatchView& view) {
  std::vector<std::string> problems;
  // The caller has made sure that marker_delta is set. Everything stays in memory: the delta and
  // the base's marker are read from strings and the result is collected in `out`.
  const std::string& delta = *view.marker_delta;
  BytesReader stream(delta);
  BytesReader source(base.marker);
  BytesWriter out;
  Sha256 hash;
  const FileSum& listed = *view.description->marker;
  Result<std::uint64_t> size =
      apply_delta(stream, source, base.marker.size(), listed.size, out, hash);
  if (!size.ok()) return {"the new install marker's delta fails: " + size.error()};
  Result<Sha256Digest> digest = hash.finish();
  if (!digest.ok()) return {digest.error()};
  const FileSum got{size.value(), digest.value()};
  // Compared before parsing, so a marker other than the one the description names is never used to
  // judge the files.
  if (got != listed) {
    return {"rebuilt install marker differs from the description: " + sum_text(got) +
            "; the description says " + sum_text(listed)};
  }
  read_new_marker(patch_marker_delta_entry(), out.bytes(), view, problems);
  if (view.marker) marker_problems(exe, view, problems);
  return problems;
}

}  // namespace

bool is_patch(const ArchiveContents& contents) {
  for (const ArchiveEntry& e : contents.entries) {
    if (!e.directory && e.landing == patch_description_entry()) return true;
  }
  return false;
}

std::vector<std::string> patch_problems(const ArchiveContents& contents, const std::string& exe,
                                        PatchView& view) {
  // The description is parsed first because its version decides which folder holds the deltas, but
  // its problems are held back so that the report starts with the layout's.
  std::vector<std::string> read;
  read_description(contents, view, read);
  // The marker's entry is appended after the archive's whole files, so the earlier indexes still
  // match whole_entries. It has no sum, as the text does not exist yet.
  const bool numbered = view.description && view.description->version == 2;
  std::vector<std::string> problems = layout_problems(contents, numbered, view);
  problems.insert(problems.end(), read.begin(), read.end());
  read_patch_texts(contents, view, problems);
  // The rebuilt marker is installed with the files shipped whole.
  if (numbered) view.contents.whole.push_back(WholeFile{kInstallMarkerName, std::nullopt});
  if (view.marker) marker_problems(exe, view, problems);
  return problems;
}

std::vector<std::string> rebuild_problems(Platform& os, const Path& archive, const Path& base_path,
                                          const std::optional<Path>& base_updater,
                                          const std::string& exe, const PatchView& shipped,
                                          std::string* ok_text) {
  const bool numbered = shipped.description && shipped.description->version == 2;
  // Each version needs its own source for the new marker: the delta in version 2, the parsed text
  // in version 1.
  if (!shipped.description || (numbered ? !shipped.marker_delta : !shipped.marker)) {
    return {"cannot rebuild: the patch's description or new install marker is unusable"};
  }
  Result<BasePackage> read = read_base_package(os, base_path);
  if (!read.ok()) return {read.error()};
  const BasePackage& base = read.value();
  // Checked before any delta is applied: against another build nearly every file could differ, and
  // one line naming both ids says more.
  if (shipped.description->base != base.id) {
    return {"the patch's base " + lower_hex(shipped.description->base) + " is not the build of " +
            base.archive.text() + " (" + lower_hex(base.id) + ")"};
  }
  std::vector<std::string> problems;
  // A copy, since rebuild_marker fills in the marker and the deltas and `shipped` is const. Its
  // entry pointers still lead to the caller's ArchiveContents.
  PatchView view = shipped;
  if (numbered) {
    problems = rebuild_marker(base, exe, view);
    if (!view.marker) return problems;
  }
  const PatchAccount account = account_patch(*view.marker, &base.files, view.contents);
  std::vector<bool> wanted(base.files.size(), false);
  // Only this fault is added here. Files absent from the base or changed since it are left to
  // rebuild_all, and the faults that need no base were reported by marker_problems, so no line
  // appears twice.
  for (const PatchProblem& p : account.problems) {
    if (p.fault == PatchFault::kSourceNotInBase) {
      problems.push_back(problem_text(p, view, &base.files));
    }
  }
  for (std::size_t d = 0; d < account.deltas.size(); ++d) {
    for (std::size_t k = 0; k < account.deltas[d].sources.size(); ++k) {
      const std::optional<std::size_t>& s = account.deltas[d].sources[k];
      // Marks the base files that deltas read, by index in base.files; rebuild_file later opens
      // them in the scratch folder under that same index.
      if (s && view.contents.deltas[d].sources[k].from == SourceFrom::kBase) wanted[*s] = true;
    }
  }
  ScratchDir scratch(os);
  Status made = scratch.create();
  if (!made.ok()) return {made.error()};
  Result<DeltaFormatChoice> readable = choose_delta_format(os, base, base_updater, scratch.path());
  if (!readable.ok()) return {readable.error()};
  // Added as a problem and not returned, so the rebuild still goes on and reports what else is
  // wrong with the patch.
  if (numbered && readable.value().format < 3) {
    problems.push_back(
        "the patch rebuilds the install marker from the base's and names its deltas by number "
        "(format 3), which the base build's updater does not read (" +
        readable.value().why + ")");
  }
  Result<std::vector<std::string>> base_read =
      read_base_files(os, base, wanted, scratch.path(), /*check_all=*/true);
  if (!base_read.ok()) return {base_read.error()};
  problems.insert(problems.end(), base_read.value().begin(), base_read.value().end());

  Result<std::unique_ptr<File>> file = os.open_read(archive);
  if (!file.ok()) return {"open archive: " + file.error()};
  Result<ZipReader> reader = ZipReader::open(*file.value());
  if (!reader.ok()) return {"read zip: " + reader.error()};
  // New files get a folder of their own below the scratch folder, apart from the base files kept
  // there.
  const Path new_dir = scratch.path().join("new");
  Status made_new = os.create_directory_exclusive(new_dir);
  if (!made_new.ok()) return {"create " + new_dir.text() + ": " + made_new.error()};
  // Rebuild holds only references, so the reader, base, view, account and format choice above must
  // live until rebuild_all returns.
  const Rebuild r{os,      reader.value(), base,    scratch.path(),
                  new_dir, view,           account, readable.value()};
  // The counts are handed over even when problems were found, so the caller must judge by the
  // returned list. The earlier returns leave `ok_text` untouched.
  Result<std::string> counted = rebuild_all(r, problems);
  if (!counted.ok()) return {counted.error()};
  *ok_text = counted.value();
  return problems;
}

}  // namespace bm::publish
