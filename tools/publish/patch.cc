#include "publish/patch.h"

#include <cstdio>
#include <map>
#include <unordered_map>
#include <utility>

#include "package/archive_layout.h"
#include "package/patch_format.h"
#include "package/source_chain.h"
#include "publish/delta_formats.h"
#include "publish/delta_work.h"
#include "publish/marker_delta.h"
#include "publish/rebuild_check.h"
#include "publish/similar.h"
#include "publish/zip_writer.h"
#include "verify/digest.h"
#include "zip/zip_reader.h"

namespace bm::publish {

namespace {

// Serves both as the buffer size for bulk reads and as the amount of pending delta bytes that
// triggers a flush.
constexpr std::size_t kCopyChunk = 1u << 20;
// The marker is collected in memory, so this caps what a base archive can make the reader allocate
// for it.
constexpr std::size_t kMarkerReadLimit = 64u << 20;

// Repeats a read that was merely interrupted. Any other error, and the zero that marks the end of
// the entry, go back to the caller.
Result<std::size_t> read_entry(ZipEntryReader& entry, char* buffer, std::size_t size) {
  for (;;) {
    Result<std::size_t> n = entry.read(buffer, size);
    if (!n.ok() && n.error_kind() == ErrorKind::kInterrupted) continue;
    return n;
  }
}

// The delta of a file whose content the base holds whole under another name.
std::string copy_delta(std::uint64_t size) {
  // The length is passed explicitly, so the magic is taken whole even if it contains a zero byte.
  std::string stream(kDeltaMagic, kDeltaMagicSize);
  append_copy_op(stream, 0, size);
  return stream;
}

// A copy delta is this long; a file no longer than that goes whole.
const std::uint64_t kCopyDeltaSize = copy_delta(1).size();

// Base files of other names tried for a file by their names.
constexpr std::size_t kRenameCandidates = 4;
// How alike two files of the new build must look for one to be read by the
// other's delta: about half of their content in common.
constexpr double kSiblingResemblance = 0.3;

// kDelta is provisional after choose_forms: make_deltas turns it into kWhole when the delta is no
// smaller. kUnchanged files get no entry in the patch.
enum class Kind { kUnchanged, kWhole, kCopy, kDelta };

struct Choice {
  Kind kind = Kind::kWhole;
  std::size_t source = 0;  // in the base's files, for a copy or a delta that reads one
  bool from_base = true;   // whether a delta reads base file `source`, first
  // A file of the new build, earlier in its order, that a delta reads after
  // its base file.
  std::optional<std::size_t> sibling;
  std::uint64_t delta_bytes = 0;
  // Base files of other names that the file may resemble, while planning.
  std::vector<std::size_t> candidates;
};

// The index is that of the new file. The "d" prefix keeps it apart from the extracted base files,
// which lie in the same directory as "b" plus their own index.
Path delta_path(const Path& dir, std::size_t index) {
  return dir.join("d" + std::to_string(index));
}

// The packed size of every entry of an archive, by name.
Result<std::unordered_map<std::string, std::uint64_t>> packed_sizes(Platform& os,
                                                                    const Path& archive) {
  Result<std::unique_ptr<File>> file = os.open_read(archive);
  if (!file.ok()) return Error{"open " + archive.text() + ": " + file.error()};
  Result<ZipReader> reader = ZipReader::open(*file.value());
  if (!reader.ok()) return Error{"read " + archive.text() + ": " + reader.error()};
  std::unordered_map<std::string, std::uint64_t> sizes;
  for (std::size_t i = 0; i < reader.value().size(); ++i) {
    const ZipEntry e = reader.value().info(i);
    // Should a name occur twice, the size of the later entry stands.
    sizes[e.name] = e.compressed_size;
  }
  return sizes;
}

// What a full package of the build would take: each file's entry at the
// size the patch or the base packed it to (a delta's target scaled from its
// base version), and the records around the entries.
std::uint64_t estimate_full(const PackPlan& plan, const std::vector<Choice>& choices,
                            const BasePackage& base,
                            const std::unordered_map<std::string, std::uint64_t>& in_base,
                            const std::unordered_map<std::string, std::uint64_t>& in_patch) {
  auto size_in = [](const std::unordered_map<std::string, std::uint64_t>& sizes,
                    const std::string& name) {
    const auto found = sizes.find(name);
    return found == sizes.end() ? std::uint64_t{0} : found->second;
  };
  std::uint64_t total = 22;  // the end record
  for (std::size_t i = 0; i < plan.marker_files.size(); ++i) {
    const MarkerFile& f = plan.marker_files[i];
    const std::string name = build_entry(f.relative);
    total += 30 + 46 + 2 * name.size();  // local and central headers
    const Choice& c = choices[i];
    switch (c.kind) {
      case Kind::kWhole:
        if (f.relative == kInstallMarkerName && !in_patch.contains(patch_whole_entry(f.relative))) {
          // Rebuilt from the base's: about as large as the base's, packed.
          total += size_in(in_base, name);
          break;
        }
        total += size_in(in_patch, patch_whole_entry(f.relative));
        break;
      case Kind::kUnchanged:
        total += size_in(in_base, name);
        break;
      case Kind::kCopy:
      case Kind::kDelta: {
        if (!c.from_base) {
          total += f.sum ? f.sum->size : 0;
          break;
        }
        const MarkerFile& source = base.files[c.source];
        const std::uint64_t packed = size_in(in_base, build_entry(source.relative));
        const std::uint64_t from = source.sum ? source.sum->size : 0;
        const std::uint64_t to = f.sum ? f.sum->size : 0;
        total += from == 0 ? to
                           : static_cast<std::uint64_t>(static_cast<double>(packed) *
                                                        static_cast<double>(to) /
                                                        static_cast<double>(from));
        break;
      }
    }
  }
  return total;
}

// Reads a base file's entry to its end, copying it to `out` (at `out_path`)
// when given, and compares it with its marker line. Gives the problem found,
// if any; fails only when the copy cannot be written.
Result<std::optional<std::string>> check_base_entry(ZipEntryReader& entry, const MarkerFile& f,
                                                    File* out, const Path& out_path,
                                                    std::span<char> buffer) {
  // Kept apart from the sum's own error, because a failed write stops the whole run while an
  // unreadable or wrong base file is only a problem to report.
  std::optional<Error> write_failed;
  ZipEntryFile data(entry);
  Result<FileSum> sum = sum_of(data, buffer, [&](std::string_view piece) {
    // Without an output file the pieces are only hashed, which is how a base file is checked
    // without being extracted.
    if (!out) return success();
    Status written = write_all(*out, piece.data(), piece.size());
    if (!written.ok()) write_failed = written.error_value();
    return written;
  });
  if (write_failed) return Error{"write " + out_path.text() + ": " + write_failed->text};
  if (!sum.ok()) return std::optional<std::string>("base file " + f.relative + ": " + sum.error());
  // Size and hash must both match. The marker line must have a sum here; read_base_files looks up
  // only files that do.
  if (sum.value() == *f.sum) return std::optional<std::string>();
  return std::optional<std::string>(
      "base file " + f.relative + " differs from the base's install marker (" +
      std::to_string(sum.value().size) + " bytes, SHA-256 " + lower_hex(sum.value().sha256) +
      "; the marker says " + std::to_string(f.sum->size) + " bytes, " + lower_hex(f.sum->sha256) +
      ")");
}

// What each file of the new build becomes: unchanged, a copy of content the
// base holds under another name, a delta against its base version (to be
// tried: the base file is marked in `wanted` for extraction), else whole.
// Format 2 is worth trying on a file of any size; format 1's blocks only on
// a large one.
std::vector<Choice> choose_forms(const PackPlan& plan, const BasePackage& base, bool format2,
                                 std::vector<bool>& wanted) {
  const std::uint64_t delta_min_size = format2 ? 1 : kDeltaMinSize;
  std::unordered_map<std::string, std::size_t> by_name;
  std::map<std::pair<std::uint64_t, Sha256Digest>, std::size_t> by_content;
  for (std::size_t i = 0; i < base.files.size(); ++i) {
    const MarkerFile& f = base.files[i];
    if (!f.sum) continue;
    by_name.emplace(f.relative, i);
    by_content.emplace(std::make_pair(f.sum->size, f.sum->sha256), i);  // the first one
  }
  std::vector<Choice> choices(plan.marker_files.size());
  for (std::size_t i = 0; i < plan.marker_files.size(); ++i) {
    const MarkerFile& f = plan.marker_files[i];
    Choice& c = choices[i];
    if (!f.sum) continue;  // the new marker: always whole
    const auto same_name = by_name.find(f.relative);
    if (same_name != by_name.end() && base.files[same_name->second].sum == f.sum) {
      c.kind = Kind::kUnchanged;
      continue;
    }
    const auto same_content = by_content.find(std::make_pair(f.sum->size, f.sum->sha256));
    if (f.sum->size > kCopyDeltaSize && same_content != by_content.end()) {
      c.kind = Kind::kCopy;
      c.source = same_content->second;
      c.delta_bytes = kCopyDeltaSize;
      continue;
    }
    if (f.sum->size >= delta_min_size && same_name != by_name.end()) {
      c.kind = Kind::kDelta;
      c.source = same_name->second;
      wanted[same_name->second] = true;
    }
  }
  return choices;
}

// Extracts the base files the deltas read into `dir`, each checked against
// the base's marker.
Status extract_sources(Platform& os, const BasePackage& base, const std::vector<bool>& wanted,
                       const Path& dir) {
  // Only the wanted files are read, so damage elsewhere in the base does not stop the patch.
  Result<std::vector<std::string>> extracted =
      read_base_files(os, base, wanted, dir, /*check_all=*/false);
  if (!extracted.ok()) return extracted.error_value();
  if (extracted.value().empty()) return success();
  std::string text = "base " + base.archive.text() + " does not hold what its marker lists:";
  // All the problems go into one error, so a damaged base is reported in a single run.
  for (const std::string& p : extracted.value()) text += "\n  " + p;
  return Error{text};
}

// With format 3: the base files of other names that each file shipped
// whole may resemble (a renamed or moved file, a pack named after its
// version), marked in `wanted` for extraction. A few a file at most.
void find_renamed(const PackPlan& plan, const BasePackage& base, std::vector<Choice>& choices,
                  std::vector<bool>& wanted) {
  NameIndex names;
  for (std::size_t b = 0; b < base.files.size(); ++b) {
    if (base.files[b].sum && base.files[b].sum->size > 0) names.add(base.files[b].relative, b);
  }
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const MarkerFile& f = plan.marker_files[i];
    if (choices[i].kind != Kind::kWhole || !f.sum || f.sum->size <= kCopyDeltaSize) continue;
    choices[i].candidates = names.find(f.relative, kRenameCandidates);
    for (const std::size_t b : choices[i].candidates) wanted[b] = true;
  }
}

Result<Sketch> sketch_of_path(SharedOpener& files, const Path& path) {
  Result<std::unique_ptr<File>> file = files.open_read(path);
  if (!file.ok()) return Error{"open " + path.text() + ": " + file.error()};
  Result<Sketch> sketch = sketch_of(*file.value());
  if (!sketch.ok()) return Error{"read " + path.text() + ": " + sketch.error()};
  return sketch;
}

// With format 3: each file shipped whole takes the candidate it resembles
// most as its delta's source, and each file shipped whole or as a delta
// takes the earlier file of the new build it resembles most as a further
// source, where that one is near-identical to it: files of one build that
// share a change then carry it once. Every file is sketched once, on every
// core; the choices are made in the build's order, as one worker makes them.
Status pick_sources(Platform& os, const PackOptions& options, const PackPlan& plan,
                    const Path& scratch, std::vector<Choice>& choices) {
  std::vector<std::size_t> sketched;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const Choice& c = choices[i];
    const MarkerFile& f = plan.marker_files[i];
    if ((c.kind == Kind::kWhole || c.kind == Kind::kDelta) && f.sum &&
        f.sum->size > kCopyDeltaSize) {
      sketched.push_back(i);
    }
  }
  // A file's own sketch and its candidates', or the first error in that
  // order.
  struct Sketched {
    std::optional<Error> error;
    std::optional<Sketch> own;
    std::vector<Sketch> candidates;
  };
  std::vector<Sketched> made(sketched.size());
  std::vector<std::optional<Sketch>> sketches(choices.size());
  SketchIndex earlier;
  SharedOpener files(os);
  const std::size_t threads = pack_jobs(options);
  return run_in_order(
      sketched.size(), threads, 4 * threads,
      [&](std::size_t k, std::size_t) {
        const std::size_t i = sketched[k];
        Result<Sketch> own =
            sketch_of_path(files, options.build_dir.join(plan.marker_files[i].relative));
        if (!own.ok()) {
          made[k].error = own.error_value();
          return;
        }
        made[k].own = std::move(own.value());
        for (const std::size_t b : choices[i].candidates) {
          Result<Sketch> theirs = sketch_of_path(files, base_file_path(scratch, b));
          if (!theirs.ok()) {
            made[k].error = theirs.error_value();
            return;
          }
          made[k].candidates.push_back(std::move(theirs.value()));
        }
      },
      [&](std::size_t k) -> Status {
        Sketched m = std::move(made[k]);
        if (m.error) return *m.error;
        const std::size_t i = sketched[k];
        Choice& c = choices[i];
        double best = 0;
        const std::vector<std::size_t> candidates = std::exchange(c.candidates, {});
        for (std::size_t n = 0; n < candidates.size(); ++n) {
          if (const double r = resemblance(*m.own, m.candidates[n]); r > best) {
            best = r;
            c.kind = Kind::kDelta;
            c.source = candidates[n];
          }
        }
        double sibling_best = kSiblingResemblance;
        for (const std::size_t j : earlier.find(*m.own)) {
          if (const double r = resemblance(*m.own, *sketches[j]); r >= sibling_best) {
            sibling_best = r;
            c.sibling = j;
          }
        }
        if (c.sibling && c.kind == Kind::kWhole) {
          c.kind = Kind::kDelta;
          c.from_base = false;
        }
        earlier.add(*m.own, i);
        sketches[i] = std::move(m.own);
        return success();
      });
}

using WholeData = std::vector<std::optional<DeltaOfFile::Whole>>;

Path whole_path(const Path& dir, std::size_t index) {
  return dir.join("w" + std::to_string(index));
}

// The deltas, each kept only when smaller than its file shipped whole. A
// delta not kept makes its file go whole, from the data deflated beside the
// delta (in `wholes`). A delta that reads an earlier file of the new build
// is weighed against the one from its base file alone.
Status make_deltas(Platform& os, const PackOptions& options, const PackPlan& plan,
                   const BasePackage& base, const Path& scratch, int format,
                   std::vector<Choice>& choices, WholeData& wholes,
                   const PatchProgressFn& progress) {
  std::vector<DeltaJob> jobs;
  std::vector<std::size_t> of_job;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const Choice& c = choices[i];
    if (c.kind != Kind::kDelta) continue;
    const MarkerFile& f = plan.marker_files[i];
    // Each source as its marker records it: the delta work proves that what
    // it reads is that file.
    std::vector<Path> sources;
    std::vector<RecordedSource> recorded;
    if (c.from_base) {
      const MarkerFile& b = base.files[c.source];
      sources.push_back(base_file_path(scratch, c.source));
      recorded.push_back({*b.sum, "base file " + b.relative});
    }
    if (c.sibling) {
      const MarkerFile& s = plan.marker_files[*c.sibling];
      sources.push_back(options.build_dir.join(s.relative));
      recorded.push_back({*s.sum, "file " + s.relative + " of the new build"});
    }
    const Path target = options.build_dir.join(f.relative);
    jobs.push_back(DeltaJob{sources, target, delta_path(scratch, i), f.relative, f.sum->size,
                            recorded, whole_path(scratch, i)});
    of_job.push_back(i);
    // A delta that reads an earlier file of the new build is weighed against
    // the one from its base file alone, made beside it.
    if (c.sibling && c.from_base) {
      jobs.push_back(DeltaJob{{sources.front()},
                              target,
                              Path(delta_path(scratch, i).text() + "a"),
                              f.relative,
                              f.sum->size,
                              {recorded.front()},
                              std::nullopt});
      of_job.push_back(i);
    }
  }
  DeltaWorkOptions work;
  work.format2 = format >= 2;
  work.level = options.level;
  work.jobs = pack_jobs(options);
  work.memory = options.work_memory;
  work.delta2 = options.delta2;
  work.delta2.format = std::min(std::max(format, 2), 4);
  PatchProgress shown;
  shown.files_total = jobs.size();
  for (const DeltaJob& job : jobs) shown.bytes_total += job.size;
  if (progress) {
    work.progress = [&](std::size_t files, std::uint64_t bytes) {
      shown.files_done = files;
      shown.bytes_done = bytes;
      progress(shown);
    };
  }
  Result<std::vector<DeltaOfFile>> made = make_deltas(os, jobs, work);
  if (!made.ok()) return made.error_value();
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    Choice& c = choices[of_job[j]];
    DeltaOfFile m = made.value()[j];
    wholes[of_job[j]] = m.whole;
    const Path& out_path = jobs[j].out;
    if (j + 1 < jobs.size() && of_job[j + 1] == of_job[j]) {
      // The pair of one file: with the earlier file, and from its base alone.
      const DeltaOfFile& alone = made.value()[j + 1];
      const Path& alone_path = jobs[j + 1].out;
      ++j;
      if (alone.delta.bytes <= m.delta.bytes) {
        Status placed = os.rename_replace(alone_path, out_path);
        if (!placed.ok()) return Error{"rename " + alone_path.text() + ": " + placed.error()};
        m = alone;
        c.sibling.reset();
      } else {
        (void)os.delete_file(alone_path).ok();
      }
    }
    if (m.delta.bytes < m.whole_size) {
      c.delta_bytes = m.delta.bytes;
    } else {
      c = Choice{};
      (void)os.delete_file(out_path).ok();
    }
  }
  return success();
}

// Each delta kept, rebuilt as the updater will rebuild it. One the updater
// would refuse (it reads its sources too many times over) makes its file go
// whole, noted in `refused`; one that rebuilds other bytes fails the pack.
Status check_deltas(Platform& os, const PackOptions& options, const PackPlan& plan,
                    const Path& scratch, std::vector<Choice>& choices,
                    std::vector<std::string>& refused) {
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (choices[i].kind == Kind::kDelta) kept.push_back(i);
  }
  const std::size_t threads = pack_jobs(options);
  std::vector<Delta2Workspace> workspaces(std::max<std::size_t>(threads, 1));
  std::vector<Result<RebuildOutcome>> outcomes(kept.size(), Error{"not rebuilt"});
  SharedOpener files(os);
  return run_in_order(
      kept.size(), threads, 2 * threads,
      [&](std::size_t k, std::size_t worker) {
        const Choice& c = choices[kept[k]];
        std::vector<Path> sources;
        if (c.from_base) sources.push_back(base_file_path(scratch, c.source));
        if (c.sibling) {
          sources.push_back(options.build_dir.join(plan.marker_files[*c.sibling].relative));
        }
        outcomes[k] = rebuild_delta(files, sources, delta_path(scratch, kept[k]),
                                    *plan.marker_files[kept[k]].sum, workspaces[worker]);
      },
      [&](std::size_t k) -> Status {
        const MarkerFile& f = plan.marker_files[kept[k]];
        Result<RebuildOutcome>& outcome = outcomes[k];
        if (!outcome.ok()) return Error{"rebuild " + f.relative + ": " + outcome.error()};
        switch (outcome.value().kind) {
          case RebuildOutcome::Kind::kSame:
            break;
          case RebuildOutcome::Kind::kRefused:
            refused.push_back(f.relative + ": " + outcome.value().why);
            choices[kept[k]] = Choice{};
            (void)os.delete_file(delta_path(scratch, kept[k])).ok();
            break;
          case RebuildOutcome::Kind::kOther:
            return Error{"delta of " + f.relative + " " + outcome.value().why +
                         " than the file: a fault of this publisher"};
        }
        return success();
      });
}

// The patch's description, and the summary's count of each form.
PatchDescription describe(const PackPlan& plan, const BasePackage& base,
                          const std::vector<Choice>& choices, PatchSummary& summary) {
  PatchDescription description;
  description.base = base.id;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    switch (choices[i].kind) {
      case Kind::kUnchanged:
        ++summary.unchanged;
        break;
      case Kind::kWhole:
        ++summary.whole;
        break;
      case Kind::kCopy:
      case Kind::kDelta:
        ++(choices[i].kind == Kind::kCopy ? summary.copies : summary.deltas);
        PatchDelta delta{plan.marker_files[i].relative, {}};
        if (choices[i].from_base) {
          delta.sources.push_back({base.files[choices[i].source].relative, SourceFrom::kBase});
        }
        if (choices[i].sibling) {
          delta.sources.push_back(
              {plan.marker_files[*choices[i].sibling].relative, SourceFrom::kNew});
        }
        if (choices[i].kind == Kind::kDelta &&
            (!is_single_base_delta(delta) || delta.sources.front().path != delta.target)) {
          ++summary.other_sources;
        }
        description.deltas.push_back(std::move(delta));
        break;
    }
  }
  return description;
}

// The new marker's delta, applied once here: a patch never carries a marker
// that would not rebuild byte for byte.
Result<std::string> checked_marker_delta(const std::string& base, const std::string& target) {
  std::string delta = marker_delta(base, target);
  BytesReader stream(delta);
  BytesReader source(base);
  BytesWriter out;
  Sha256 hash;
  Result<std::uint64_t> size = apply_delta(stream, source, base.size(), target.size(), out, hash);
  if (!size.ok() || out.bytes() != target) {
    return Error{"the new install marker's delta does not rebuild it" +
                 (size.ok() ? std::string() : ": " + size.error())};
  }
  return delta;
}

// What writing the patch's entries reads.
struct PatchWriting {
  Platform& os;
  const PackOptions& options;
  const PackPlan& plan;
  const std::vector<Choice>& choices;
  const WholeData& wholes;
  const Path& scratch;  // where the deltas were written
  // Description version 2: the new marker's delta, the streams by number.
  std::optional<std::string> marker_delta;
};

// Adds new file `i` whole from the data deflated beside its delta, which
// must hold the bytes the marker names.
Status add_deflated_file(const PatchWriting& w, ZipWriter& zip, const std::string& name,
                         std::size_t i) {
  const BuildFile& f = w.plan.files[i];
  const DeltaOfFile::Whole& data = *w.wholes[i];
  if (f.sha256 && data.sha256 != *f.sha256) return Error{name + " changed while packing"};
  const Path path = whole_path(w.scratch, i);
  Result<std::unique_ptr<File>> in = w.os.open_read(path);
  if (!in.ok()) return Error{"open " + path.text() + ": " + in.error()};
  return zip.add_deflated(name, f.executable ? kModeExecutable : kModeFile, f.size, data.data.crc,
                          *in.value(), data.data.packed);
}

// Adds the entry of new file `i` in its form, a delta's from `stream` as the
// description's delta `number` (from 1); an unchanged file has none.
Status add_patch_entry(const PatchWriting& w, ZipWriter& zip, std::size_t i, std::size_t number,
                       File* stream) {
  const BuildFile& f = w.plan.files[i];
  const std::uint32_t mode = f.executable ? kModeExecutable : kModeFile;
  const std::string whole = patch_whole_entry(f.relative);
  const std::string delta =
      w.marker_delta ? patch_numbered_delta_entry(number) : patch_delta_entry(f.relative);
  switch (w.choices[i].kind) {
    case Kind::kUnchanged:
      return success();
    case Kind::kWhole:
      if (f.relative != kInstallMarkerName) {
        if (w.wholes[i]) return add_deflated_file(w, zip, whole, i);
        return add_build_file(w.os, zip, whole, w.options.build_dir, f);
      }
      return w.marker_delta ? success() : zip.add_bytes(whole, kModeFile, w.plan.marker);
    case Kind::kCopy:
      return zip.add_bytes(delta, mode, copy_delta(f.size));
    case Kind::kDelta:
      break;
  }
  return zip.add_file(delta, mode, *stream, w.choices[i].delta_bytes);
}

// The patch archive: its description, then each file's entry in the new
// build's order. Gives the archive's length.
Result<std::uint64_t> write_patch(const PatchWriting& w, const PatchDescription& description,
                                  File& out) {
  ZipWriter zip(out, w.options.level, w.options.limits);
  const std::string description_name = patch_description_entry();
  Status added = zip.add_bytes(description_name, kModeFile, format_patch_description(description));
  if (!added.ok()) return Error{"add " + description_name + ": " + added.error()};
  if (w.marker_delta) {
    const std::string name = patch_marker_delta_entry();
    added = zip.add_bytes(name, kModeFile, *w.marker_delta);
    if (!added.ok()) return Error{"add " + name + ": " + added.error()};
  }
  std::size_t number = 0;
  for (std::size_t i = 0; i < w.choices.size(); ++i) {
    if (w.choices[i].kind == Kind::kDelta || w.choices[i].kind == Kind::kCopy) ++number;
    std::unique_ptr<File> stream;
    if (w.choices[i].kind == Kind::kDelta) {
      const Path path = delta_path(w.scratch, i);
      Result<std::unique_ptr<File>> in = w.os.open_read(path);
      if (!in.ok()) return Error{"open " + path.text() + ": " + in.error()};
      stream = std::move(in.value());
    }
    added = add_patch_entry(w, zip, i, number, stream.get());
    if (!added.ok()) return Error{"add " + w.plan.files[i].relative + ": " + added.error()};
  }
  Result<std::uint64_t> length = zip.finish();
  if (!length.ok()) return Error{"write central directory: " + length.error()};
  return length;
}

}  // namespace

// Scans the archive for the install marker, reads it into memory and parses its file list. The
// contents of the other files are not read here; read_base_files does that for those a caller
// needs.
Result<BasePackage> read_base_package(Platform& os, const Path& archive) {
  const std::string not_package = "base " + archive.text() + " is not a package made by pack: ";
  Result<std::unique_ptr<File>> file = os.open_read(archive);
  if (!file.ok()) return Error{"open base " + archive.text() + ": " + file.error()};
  Result<ZipReader> reader = ZipReader::open(*file.value());
  if (!reader.ok()) return Error{not_package + reader.error()};
  const std::string marker_name = build_entry(kInstallMarkerName);
  BasePackage base;
  base.archive = archive;
  const std::string description_name = patch_description_entry();
  bool found = false;
  for (std::size_t i = 0; i < reader.value().size() && !found; ++i) {
    // Meeting a patch description before the marker refuses the archive, because a patch does not
    // hold the files that a new patch would have to read.
    if (reader.value().info(i).name == description_name) {
      return Error{"base " + archive.text() +
                   " is a patch package; a patch's base is the full package of a release"};
    }
    if (reader.value().info(i).name != marker_name) continue;
    found = true;
    Result<ZipEntryReader> entry = reader.value().entry(i);
    if (!entry.ok()) return Error{not_package + marker_name + ": " + entry.error()};
    std::vector<char> buffer(64u << 10);
    for (;;) {
      Result<std::size_t> n = read_entry(entry.value(), buffer.data(), buffer.size());
      if (!n.ok()) return Error{not_package + marker_name + ": " + n.error()};
      if (n.value() == 0) break;
      // Checked before appending, so the marker held in memory never exceeds the limit.
      if (base.marker.size() + n.value() > kMarkerReadLimit) {
        return Error{not_package + marker_name + " is too large"};
      }
      base.marker.append(buffer.data(), n.value());
    }
  }
  if (!found) return Error{not_package + "it has no " + marker_name};
  MarkerFiles files = parse_install_marker_files(base.marker);
  if (!files) {
    // Parsing again without the file list tells an older marker from an unusable one, so that the
    // message can name the cause.
    const std::string which = parse_install_marker(base.marker) ? "an install marker of format 1"
                                                                : "no usable install marker";
    return Error{"base " + archive.text() + " has " + which +
                 ", which lists no file sizes and hashes: a patch cannot be made against it; "
                 "players of that build need a full package"};
  }
  base.files = std::move(*files);
  // The id is the hash of the marker's exact bytes. It goes into the patch description to name the
  // base the patch was made from, so any change in the marker gives another base.
  Result<Sha256Digest> id = sha256_of(base.marker);
  if (!id.ok()) return id.error_value();
  base.id = id.value();
  return base;
}

ScratchDir::~ScratchDir() {
  // Set only when this object created the directory, so a path that belonged to someone else is
  // not removed.
  if (made_) (void)os_.remove_tree(path_).ok();
}

Status ScratchDir::create() {
  Result<Path> temp = os_.temp_dir();
  if (!temp.ok()) return with_context("temporary directory: ", temp.error_value());
  // Tries the suffixes 0 to 99, moving on only when the name is taken. Any other error ends the
  // search at once, as does a hundredth taken name.
  for (int attempt = 0;; ++attempt) {
    path_ = temp.value().join("brackmoss-publish-" + std::to_string(os_.process_id()) + "-" +
                              std::to_string(attempt));
    Status made = os_.create_directory_exclusive(path_);
    if (made.ok()) {
      made_ = true;
      return success();
    }
    if (made.error_kind() != ErrorKind::kAlreadyExists || attempt == 99) {
      return Error{"create " + path_.text() + ": " + made.error()};
    }
  }
}

Path base_file_path(const Path& dir, std::size_t index) {
  return dir.join("b" + std::to_string(index));
}

// Returns two sorts of trouble: an Error when the archive cannot be opened or a file cannot be
// written, and a list of problems when base files are missing or wrong. An empty list means that
// the files asked for matched. Only wanted files are extracted, even when check_all has the others
// read and compared.
Result<std::vector<std::string>> read_base_files(Platform& os, const BasePackage& base,
                                                 const std::vector<bool>& wanted, const Path& dir,
                                                 bool check_all) {
  std::unordered_map<std::string, std::size_t> by_name;
  for (std::size_t i = 0; i < base.files.size(); ++i) {
    if (base.files[i].sum && (check_all || wanted[i])) {
      by_name.emplace(build_entry(base.files[i].relative), i);
    }
  }
  std::vector<std::string> problems;
  std::vector<bool> seen(base.files.size(), false);
  // With nothing to look for, the archive is not opened at all.
  if (!by_name.empty()) {
    Result<std::unique_ptr<File>> file = os.open_read(base.archive);
    if (!file.ok()) return Error{"open base " + base.archive.text() + ": " + file.error()};
    Result<ZipReader> reader = ZipReader::open(*file.value());
    if (!reader.ok()) return Error{"read base " + base.archive.text() + ": " + reader.error()};
    std::vector<char> buffer(kCopyChunk);
    for (std::size_t e = 0; e < reader.value().size(); ++e) {
      const auto found = by_name.find(reader.value().info(e).name);
      if (found == by_name.end()) continue;
      const std::size_t i = found->second;
      const MarkerFile& f = base.files[i];
      // Set before the entry is opened, so an unreadable file is reported once and not again as
      // missing.
      seen[i] = true;
      Result<ZipEntryReader> entry = reader.value().entry(e);
      if (!entry.ok()) {
        problems.push_back("base file " + f.relative + ": " + entry.error());
        continue;
      }
      std::unique_ptr<File> out;
      const Path to = base_file_path(dir, i);
      if (wanted[i]) {
        Result<std::unique_ptr<File>> made = os.create_file(to, 0600);
        if (!made.ok()) return Error{"create " + to.text() + ": " + made.error()};
        out = std::move(made.value());
      }
      Result<std::optional<std::string>> problem =
          check_base_entry(entry.value(), f, out.get(), to, buffer);
      if (!problem.ok()) return problem.error_value();
      if (problem.value()) problems.push_back(std::move(*problem.value()));
    }
  }
  // Files still unseen after the scan have no entry in the archive, and without this pass a caller
  // would expect extracted files that do not exist.
  for (std::size_t i = 0; i < base.files.size(); ++i) {
    if (base.files[i].sum && (check_all || wanted[i]) && !seen[i]) {
      problems.push_back("base file " + base.files[i].relative +
                         " is listed in the base's install marker but not in the package");
    }
  }
  return problems;
}

// Picks the newest format that the players' updater can read. An updater given by the caller
// decides alone; otherwise those shipped in the base are extracted and searched, and a base
// without one gets format 1.
Result<DeltaFormatChoice> choose_delta_format(Platform& os, const BasePackage& base,
                                              const std::optional<Path>& updater,
                                              const Path& scratch) {
  if (updater) {
    Result<std::string> bytes = read_whole_file(os, *updater);
    if (!bytes.ok())
      return Error{"read the base's updater " + updater->text() + ": " + bytes.error()};
    const std::vector<int> formats = delta_formats_in(bytes.value());
    return DeltaFormatChoice{newest_known(formats),
                             updater->text() + " reads formats " + formats_text(formats)};
  }
  std::vector<bool> wanted(base.files.size(), false);
  std::vector<std::size_t> updaters;
  for (std::size_t i = 0; i < base.files.size(); ++i) {
    if (base.files[i].sum && is_updater_file(base.files[i].relative)) {
      wanted[i] = true;
      updaters.push_back(i);
    }
  }
  if (updaters.empty()) {
    return DeltaFormatChoice{1,
                             "the base ships no brackmoss-updater.exe (--base-updater names "
                             "the one its players run)"};
  }
  Result<std::vector<std::string>> read =
      read_base_files(os, base, wanted, scratch, /*check_all=*/false);
  if (!read.ok()) return read.error_value();
  // The updater must match its marker line, because formats read from a damaged copy would say
  // nothing about what players run.
  if (!read.value().empty()) return Error{"read the base's updater: " + read.value().front()};
  // Every updater the base ships must read the format.
  int format = kNewestDeltaFormat;
  std::string why;
  for (const std::size_t i : updaters) {
    Result<std::string> bytes = read_whole_file(os, base_file_path(scratch, i));
    if (!bytes.ok()) return Error{"read the base's updater: " + bytes.error()};
    const std::vector<int> formats = delta_formats_in(bytes.value());
    // The lowest result wins: if one updater gives 2 and another gives 1, the patch uses format 1.
    format = std::min(format, newest_known(formats));
    why += (why.empty() ? "the base's " : ", its ") + base.files[i].relative + " reads formats " +
           formats_text(formats);
  }
  return DeltaFormatChoice{format, why};
}

Result<PatchSummary> pack_patch(Platform& os, const PackOptions& options,
                                const PatchProgressFn& progress) {
  Result<BasePackage> read = read_base_package(os, *options.base);
  if (!read.ok()) return read.error_value();
  const BasePackage& base = read.value();
  Result<PackPlan> planned = plan_pack(os, options);
  if (!planned.ok()) return planned.error_value();
  const PackPlan& plan = planned.value();

  ScratchDir scratch(os);
  Status step = scratch.create();
  if (!step.ok()) return step.error_value();
  Result<DeltaFormatChoice> format =
      choose_delta_format(os, base, options.base_updater, scratch.path());
  if (!format.ok()) return format.error_value();
  const bool format2 = format.value().format >= 2;

  std::vector<bool> wanted(base.files.size(), false);
  std::vector<Choice> choices = choose_forms(plan, base, format2, wanted);
  // Sources beyond the base file of the same name need an updater that reads
  // format 3; without one the patch stays as before, byte for byte.
  const bool more_sources = format.value().format >= 3;
  if (more_sources) find_renamed(plan, base, choices, wanted);
  step = extract_sources(os, base, wanted, scratch.path());
  if (step.ok() && more_sources) step = pick_sources(os, options, plan, scratch.path(), choices);
  WholeData wholes(choices.size());
  if (step.ok())
    step = make_deltas(os, options, plan, base, scratch.path(), format.value().format, choices,
                       wholes, progress);
  std::vector<std::string> refused;
  if (step.ok()) step = check_deltas(os, options, plan, scratch.path(), choices, refused);
  if (!step.ok()) return step.error_value();
  // What goes whole is known now: a kept delta's file needs no whole data.
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (!wholes[i] || choices[i].kind != Kind::kDelta) continue;
    wholes[i].reset();
    (void)os.delete_file(whole_path(scratch.path(), i)).ok();
  }

  PatchSummary summary;
  summary.refused_deltas = std::move(refused);
  summary.delta_format = format.value().format;
  summary.delta_format_why = format.value().why;
  PatchDescription description = describe(plan, base, choices, summary);
  PatchWriting writing{os, options, plan, choices, wholes, scratch.path(), std::nullopt};
  // An updater that reads format 3 rebuilds the new marker from the base's:
  // a one-line change to a build of many files then costs a few hundred
  // bytes, not the whole list.
  if (format.value().format >= 3) {
    Result<std::string> delta = checked_marker_delta(base.marker, plan.marker);
    if (!delta.ok()) return delta.error_value();
    Result<Sha256Digest> id = sha256_of(plan.marker);
    if (!id.ok()) return id.error_value();
    description.version = 2;
    description.marker = FileSum{plan.marker.size(), id.value()};
    writing.marker_delta = std::move(delta.value());
    --summary.whole;
    ++summary.deltas;
  }
  Result<std::uint64_t> written = write_through_partial(
      os, options.archive, [&](File& out) { return write_patch(writing, description, out); });
  if (!written.ok()) return written.error_value();
  summary.patch_bytes = written.value();

  Result<std::unordered_map<std::string, std::uint64_t>> in_base = packed_sizes(os, base.archive);
  Result<std::unordered_map<std::string, std::uint64_t>> in_patch =
      packed_sizes(os, options.archive);
  if (in_base.ok() && in_patch.ok()) {
    summary.full_bytes_estimate =
        estimate_full(plan, choices, base, in_base.value(), in_patch.value());
  }
  return summary;
}

std::string patch_summary_text(const Path& archive, const PatchSummary& s) {
  auto count = [](std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  std::string text = "patch " + archive.text() + ": " +
                     count(s.whole + s.deltas + s.copies, "file", "files") + " changed (" +
                     std::to_string(s.whole) + " whole, " + count(s.deltas, "delta", "deltas") +
                     ", " + count(s.copies, "copy", "copies") + "), " +
                     std::to_string(s.unchanged) + " unchanged, " + human_bytes(s.patch_bytes);
  // Zero stands for no estimate, and skipping it also avoids dividing by zero. A patch of 5 MB
  // against an estimated 200 MB shows as 2.5%.
  if (s.full_bytes_estimate > 0) {
    const double percent =
        100.0 * static_cast<double>(s.patch_bytes) / static_cast<double>(s.full_bytes_estimate);
    char shown[32];
    // Both texts pass through snprintf as formats, so the doubled percent sign prints as one. The
    // short text ignores the extra argument, and it keeps a tiny patch from showing as 0.0%.
    std::snprintf(shown, sizeof shown, percent < 0.1 ? "under 0.1%%" : "%.1f%%", percent);
    text += ", " + std::string(shown) + " of the full package's ~" +
            human_bytes(s.full_bytes_estimate) + " (estimated)";
  }
  return text + "\n  deltas of format " + std::to_string(s.delta_format) + ": " +
         s.delta_format_why;
}

}  // namespace bm::publish
