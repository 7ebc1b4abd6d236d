#include "install/patch_build.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/path_rules.h"
#include "base/text.h"
#include "install/staged_build.h"
#include "package/patch_account.h"
#include "package/patch_format.h"
#include "package/source_chain.h"
#include "staging/space_check.h"

namespace bm {

namespace {

constexpr std::size_t kReadBufferSize = std::size_t{64} << 10;

Error refusal(const std::string& text) { return Error{text + "; a full package is needed"}; }
Error malformed(const std::string& why) { return refusal("malformed patch: " + why); }
Error base_file_differs(const std::string& relative) {
  return refusal("patch base file " + relative + " is missing or differs from the base build");
}
Error file_differs(const std::string& relative) {
  return refusal("patch file " + relative + " does not match the new build");
}

Path patch_folder(const Path& staging_dir) { return staging_dir.join(kPatchFolder); }

// A file whose own read and write errors are kept, so that a rebuild tells
// a fault of this machine (a full disk, a failing read) from one of the
// delta, which only a full package mends.
class Watched final : public File {
 public:
  explicit Watched(File& inner) : inner_(inner) {}
  Result<std::size_t> read(void* buffer, std::size_t size) override {
    return kept(inner_.read(buffer, size));
  }
  Result<std::size_t> write(const void* data, std::size_t size) override {
    return kept(inner_.write(data, size));
  }
  Status seek(std::uint64_t offset) override { return kept(inner_.seek(offset)); }
  Result<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size) override {
    return kept(inner_.read_at(offset, buffer, size));
  }
  Result<std::uint64_t> size() override { return kept(inner_.size()); }
  const std::optional<Error>& failed() const { return failed_; }

 private:
  template <typename T>
  Result<T> kept(Result<T> result) {
    if (!result.ok() && result.error_kind() != ErrorKind::kInterrupted && !failed_) {
      failed_ = result.error_value();
    }
    return result;
  }

  File& inner_;
  std::optional<Error> failed_;
};

// Where a local error happened, as the player can act on it: the folder and
// the volume that holds it.
std::string on_volume(Platform& os, const Path& folder) {
  Result<VolumeSpace> space = os.volume_space(folder);
  return folder.text() + " on volume " + (space.ok() ? space.value().name : "(unknown)");
}

// The size and SHA-256 of a file, read once through `buffer`.
Result<FileSum> sum_of_file(Platform& os, const Path& p, std::span<char> buffer) {
  Result<std::unique_ptr<File>> file = os.open_read(p);
  if (!file.ok()) return file.error_value();
  return sum_of(*file.value(), buffer);
}

Result<std::uint64_t> size_of_file(Platform& os, const Path& p) {
  Result<std::unique_ptr<File>> file = os.open_read(p);
  if (!file.ok()) return file.error_value();
  return file.value()->size();
}

// The installed build's id and its marker's files; the id is "none" when
// there is no marker to read.
struct InstalledBase {
  std::string id = "none";
  std::optional<Sha256Digest> digest;
  MarkerFiles files;
  std::string bytes;  // the marker's, held until the new marker is rebuilt from them
};

InstalledBase read_installed_base(Platform& os, const Path& install_dir) {
  InstalledBase base;
  Result<std::string> bytes = read_whole_file(os, install_dir.join(kInstallMarkerName));
  if (!bytes.ok()) return base;
  Result<Sha256Digest> digest = sha256_of(bytes.value());
  if (!digest.ok()) return base;
  base.digest = digest.value();
  base.id = lower_hex(digest.value());
  base.files = parse_install_marker_files(bytes.value());
  base.bytes = std::move(bytes.value());
  return base;
}

Status check_base_id(const InstalledBase& installed, const Sha256Digest& base) {
  // A marker that counts as none is no base, whatever its bytes.
  if (installed.digest == base && installed.files) return success();
  return refusal("patch base mismatch: installed build " + installed.id + " is not " +
                 lower_hex(base));
}

// Where the stream of the description's delta `index` lies: by its number in
// version 2, by its target's path before.
Path stream_path(const Path& staging_dir, int version, std::size_t index, const PatchDelta& delta) {
  const Path folder = patch_folder(staging_dir);
  if (version == 2) return folder.join(kPatchNumberedDeltasFolder).join(std::to_string(index + 1));
  return folder.join(kPatchDeltasFolder).join(delta.target);
}

// One file a delta builds on, at the size its check proved.
struct SourcePart {
  File& file;
  std::uint64_t size;
  // For a read error of it: where it lies (asked only then).
  std::function<std::string()> place;
};

// What one rebuild reads: the delta's stream and the files it builds on,
// read one after the other as one.
struct RebuildInput {
  const Path& delta_path;
  std::vector<SourcePart> sources;
};

// Rebuilds `target` below root from its delta and its sources.
Status rebuild(Platform& os, const Path& staging_dir, const Path& root, const std::string& target,
               const RebuildInput& input, const FileSum& target_sum, Delta2Workspace& workspace) {
  const Path& delta_path = input.delta_path;
  if (!is_regular_file(os, delta_path)) return malformed("no delta for " + target);
  Result<std::unique_ptr<File>> delta_file = os.open_read(delta_path);
  if (!delta_file.ok()) {
    return with_context("read the delta for " + target + " in " + on_volume(os, staging_dir) + ": ",
                        delta_file.error_value());
  }
  std::vector<std::unique_ptr<Watched>> source_in;
  SourceChain chain;
  for (const SourcePart& part : input.sources) {
    source_in.push_back(std::make_unique<Watched>(part.file));
    chain.add(*source_in.back(), part.size);
  }
  const Path out_path = root.join(target);
  if (std::optional<Path> parent = parent_path(out_path); parent && !parent->empty()) {
    Status made = os.create_directories(*parent);
    if (!made.ok()) return with_context("rebuild " + out_path.text() + ": ", made.error_value());
  }
  // The delta was extracted with the permission bits the new file has.
  Result<std::unique_ptr<File>> out = os.create_file(out_path, os.posix_mode(delta_path));
  if (!out.ok()) return with_context("rebuild " + out_path.text() + ": ", out.error_value());
  Sha256 hash;
  Watched delta_in(*delta_file.value());
  Watched out_to(*out.value());
  Result<std::uint64_t> written =
      apply_delta(delta_in, chain, chain.size().value(), target_sum.size, out_to, hash, workspace);
  // This machine's faults are no fault of the patch: the same patch applies
  // once the player has made room or mended the disk.
  if (out_to.failed()) {
    return with_context("rebuild " + target + ": write to " + on_volume(os, staging_dir) + ": ",
                        *out_to.failed());
  }
  if (delta_in.failed()) {
    return with_context(
        "rebuild " + target + ": read its delta in " + on_volume(os, staging_dir) + ": ",
        *delta_in.failed());
  }
  for (std::size_t k = 0; k < input.sources.size(); ++k) {
    if (!source_in[k]->failed()) continue;
    return with_context("rebuild " + target + ": read " + input.sources[k].place() + ": ",
                        *source_in[k]->failed());
  }
  if (!written.ok()) return malformed("delta for " + target + ": " + written.error());
  Result<Sha256Digest> digest = hash.finish();
  if (!digest.ok()) return digest.error_value();
  if (FileSum{written.value(), digest.value()} != target_sum) return file_differs(target);
  return success();
}

// Version 2: the new marker from its delta, read against the installed
// marker's bytes that the base check hashed (not what the path holds by
// now), into the files to install, proved by the description's digest.
Status rebuild_marker(Platform& os, const Path& staging_dir, const Path& root,
                      const InstalledBase& installed, const FileSum& marker,
                      Delta2Workspace& workspace) {
  // One new marker: a second, shipped whole, would leave it open which counts.
  if (os.query(root.join(kInstallMarkerName)) != FileKind::kNone) {
    return malformed(std::string("the new build's marker is both shipped whole and a delta"));
  }
  BytesReader source(installed.bytes);
  const FileSum source_sum{installed.bytes.size(), *installed.digest};
  const Path delta_path = patch_folder(staging_dir).join(kPatchMarkerDeltaName);
  return rebuild(os, staging_dir, root, kInstallMarkerName,
                 RebuildInput{delta_path,
                              {SourcePart{source, source_sum.size,
                                          [] { return std::string("the installed marker"); }}}},
                 marker, workspace);
}

// The patch's description, from its fixed place.
Result<PatchDescription> read_description(Platform& os, const Path& staging_dir) {
  Result<std::string> text =
      read_whole_file(os, patch_folder(staging_dir).join(kPatchDescriptionName));
  if (!text.ok()) return malformed("description: " + text.error());
  Result<PatchDescription> description = parse_patch_description(text.value());
  if (!description.ok()) return malformed("description " + description.error());
  return description;
}

// The new build's marker, shipped whole: a sound format 2 marker that lists
// the executable with its sum.
Result<std::vector<MarkerFile>> read_new_marker(Platform& os, const Path& root,
                                                const Path& exe_path) {
  MarkerFiles parsed;
  {
    Result<std::string> bytes = read_whole_file(os, root.join(kInstallMarkerName));
    if (!bytes.ok()) return malformed("the new build's marker: " + bytes.error());
    parsed = parse_install_marker_files(bytes.value());
  }
  if (!parsed) return malformed("the new build's marker is not a sound format 2 marker");
  const std::optional<std::string> exe_name = leaf_name(exe_path);
  if (!exe_name) return Error{"exe_path has no leaf name: " + exe_path.text()};
  const auto exe = std::find_if(parsed->begin(), parsed->end(), [&](const MarkerFile& f) {
    return path_components_equal(Path(f.relative), Path(*exe_name));
  });
  if (exe == parsed->end() || !exe->sum) return malformed("the new build has no " + *exe_name);
  return std::move(*parsed);
}

// The refusal for the first problem the accounting found. The updater lists
// no delta streams and reads no whole file before this, so only the faults
// of names can come up.
Error refusal_of(const PatchProblem& problem, const std::vector<MarkerFile>& new_files,
                 const PatchContents& contents) {
  switch (problem.fault) {
    case PatchFault::kWholeNotInNewBuild:
      return malformed(contents.whole[problem.item].relative + " is not a file of the new build");
    case PatchFault::kWholeDiffers:
      return file_differs(contents.whole[problem.item].relative);
    case PatchFault::kDeltaWithoutStream:
      return malformed("no delta for " + contents.deltas[problem.item].target);
    case PatchFault::kTargetNotInNewBuild:
      return malformed("delta target " + contents.deltas[problem.item].target +
                       " is not a file of the new build");
    case PatchFault::kTargetArrivesTwice:
      return malformed(contents.deltas[problem.item].target +
                       " is shipped both whole and as a delta");
    case PatchFault::kStreamNotInDescription:
      return malformed("delta " + (*contents.streams)[problem.item] + " is not in the description");
    case PatchFault::kSourceNotInBase:
      return malformed("delta source " +
                       contents.deltas[problem.item].sources[problem.source].path +
                       " is not a file of the base build");
    case PatchFault::kSourceNotReady:
      return malformed("delta source " +
                       contents.deltas[problem.item].sources[problem.source].path + " of " +
                       contents.deltas[problem.item].target +
                       " is no file of the new build shipped whole or rebuilt before it");
    case PatchFault::kNotInBase:
    case PatchFault::kChangedSinceBase:
      break;
  }
  return malformed(new_files[problem.file].relative +
                   " is neither shipped nor unchanged from the base build");
}

// What the checks after the accounting read: the patch, the installation
// and the accounting itself.
struct PatchInputs {
  Platform& os;
  int version;  // the description's
  const Path& staging_dir;
  const Path& install_dir;
  const Path& root;
  const std::vector<MarkerFile>& new_files;
  // The base marker's sums, by its files' places; only those of the deltas'
  // base sources are kept.
  const std::vector<FileSum>& base_sums;
  const PatchContents& contents;
  const PatchAccount& account;
  // Shared by every file read and rebuilt: a patch may touch thousands.
  std::span<char> buffer;
  Delta2Workspace& workspace;
};

// Every file shipped whole holds what the new marker says.
Status check_whole_files(const PatchInputs& in) {
  for (std::size_t i = 0; i < in.new_files.size(); ++i) {
    const Arrival& arrival = in.account.arrivals[i];
    // The marker cannot list its own digest; the signature covers it.
    if (arrival.how != Arrival::How::kWhole || !in.new_files[i].sum) continue;
    const std::string& relative = in.contents.whole[arrival.from].relative;
    Result<FileSum> sum = sum_of_file(in.os, in.root.join(relative), in.buffer);
    if (!sum.ok()) return with_context("read " + relative + ": ", sum.error_value());
    if (sum.value() != *in.new_files[i].sum) return file_differs(relative);
  }
  return success();
}

// A delta's stream once its target is rebuilt: deleted while its bytes are
// likely still only in the page cache, so that the flush at the commit point
// never writes them and the staging directory's removal frees no blocks on
// disk. One left behind goes with the staging directory.
void drop_stream(Platform& os, const Path& stream) { (void)os.delete_file(stream); }

// Rebuilds every delta's target in the description's order, each base
// source checked against the base's marker first; a source of the new build
// was checked when it was shipped whole or rebuilt, before this reads it.
Status rebuild_deltas(const PatchInputs& in) {
  std::vector<bool> source_checked(in.base_sums.size(), false);
  for (std::size_t d = 0; d < in.contents.deltas.size(); ++d) {
    const PatchDelta& delta = in.contents.deltas[d];
    const DeltaUse& use = in.account.deltas[d];
    std::vector<std::unique_ptr<File>> opened;
    std::vector<SourcePart> parts;
    for (std::size_t k = 0; k < delta.sources.size(); ++k) {
      const PatchSource& source = delta.sources[k];
      const std::size_t s = *use.sources[k];
      if (source.from == SourceFrom::kNew) {
        // In place and checked already: shipped whole, or rebuilt above.
        Result<std::unique_ptr<File>> file = in.os.open_read(in.root.join(source.path));
        if (!file.ok()) {
          return with_context("rebuild " + delta.target + ": read " + source.path + " in " +
                                  on_volume(in.os, in.staging_dir) + ": ",
                              file.error_value());
        }
        opened.push_back(std::move(file.value()));
        parts.push_back(SourcePart{*opened.back(), in.new_files[s].sum->size, [&in, &source] {
                                     return source.path + " in " + on_volume(in.os, in.staging_dir);
                                   }});
        continue;
      }
      // Each base file is read once for its digest, however many files use it.
      if (!source_checked[s]) {
        Result<FileSum> sum = sum_of_file(in.os, in.install_dir.join(source.path), in.buffer);
        if (!sum.ok() || sum.value() != in.base_sums[s]) {
          return base_file_differs(source.path);
        }
        source_checked[s] = true;
      }
      Result<std::unique_ptr<File>> file = in.os.open_read(in.install_dir.join(source.path));
      if (!file.ok()) return base_file_differs(source.path);
      opened.push_back(std::move(file.value()));
      parts.push_back(SourcePart{*opened.back(), in.base_sums[s].size, [&in, &source] {
                                   return source.path + " in " + on_volume(in.os, in.install_dir);
                                 }});
    }
    const Path stream = stream_path(in.staging_dir, in.version, d, delta);
    Status rebuilt =
        rebuild(in.os, in.staging_dir, in.root, delta.target, RebuildInput{stream, parts},
                *in.new_files[*use.target].sum, in.workspace);
    if (!rebuilt.ok()) return rebuilt;
    drop_stream(in.os, stream);
  }
  return success();
}

// Every file the patch leaves as the base had it is installed at its size;
// gives how many there are.
Result<std::size_t> check_unchanged_files(const PatchInputs& in) {
  std::size_t unchanged = 0;
  for (std::size_t i = 0; i < in.new_files.size(); ++i) {
    if (in.account.arrivals[i].how != Arrival::How::kUnchanged) continue;
    const MarkerFile& file = in.new_files[i];
    // Present at its size; its content is vouched for by the base, as with
    // any installed file the update does not touch.
    Result<std::uint64_t> size = size_of_file(in.os, in.install_dir.join(file.relative));
    if (!size.ok() || size.value() != file.sum->size) return base_file_differs(file.relative);
    ++unchanged;
  }
  return unchanged;
}

}  // namespace

bool is_staged_patch(Platform& os, const Path& staging_dir) {
  return is_regular_file(os, patch_folder(staging_dir).join(kPatchDescriptionName));
}

Result<PreparedPatch> prepare_patch(Platform& os, Log* log, const Path& staging_dir,
                                    const Path& install_dir, const Path& exe_path) {
  Result<PatchDescription> description = read_description(os, staging_dir);
  if (!description.ok()) return description.error_value();
  InstalledBase installed = read_installed_base(os, install_dir);
  Status step = check_base_id(installed, description.value().base);
  if (!step.ok()) return step.error_value();

  PreparedPatch patch;
  patch.root = patch_folder(staging_dir).join(kPatchFilesFolder);
  patch.base = description.value().base;
  const bool marker_rebuilt = description.value().marker.has_value();
  PatchContents contents;
  if (os.query(patch.root) == FileKind::kDirectory) {
    Result<std::vector<std::string>> whole = list_staged_build(os, patch.root);
    if (!whole.ok()) return whole.error_value();
    for (std::string& relative : whole.value()) {
      contents.whole.push_back(WholeFile{std::move(relative), std::nullopt});
    }
  }
  // One decoder and one set of buffers for the marker and every delta.
  Delta2Workspace workspace;
  if (marker_rebuilt) {
    step = rebuild_marker(os, staging_dir, patch.root, installed, *description.value().marker,
                          workspace);
    if (!step.ok()) return step.error_value();
    drop_stream(os, patch_folder(staging_dir).join(kPatchMarkerDeltaName));
    // Installed with the files shipped whole; its digest was checked just now.
    contents.whole.push_back(WholeFile{kInstallMarkerName, std::nullopt});
  }
  std::string().swap(installed.bytes);
  Result<std::vector<MarkerFile>> new_files = read_new_marker(os, patch.root, exe_path);
  if (!new_files.ok()) return new_files.error_value();
  contents.deltas = std::move(description.value().deltas);

  const PatchAccount account = account_patch(new_files.value(), &*installed.files, contents);
  if (!account.problems.empty()) {
    return refusal_of(account.problems.front(), new_files.value(), contents);
  }
  // Of the base's marker the rebuilds need only their base sources' sums and
  // the clean-up the names of the files the new build drops: the rest is
  // released before the rebuilds, whose buffers then take its place.
  std::vector<FileSum> base_sums(installed.files->size());
  for (std::size_t d = 0; d < contents.deltas.size(); ++d) {
    for (std::size_t k = 0; k < contents.deltas[d].sources.size(); ++k) {
      if (contents.deltas[d].sources[k].from != SourceFrom::kBase) continue;
      const std::size_t b = *account.deltas[d].sources[k];
      base_sums[b] = *(*installed.files)[b].sum;
    }
  }
  for (const std::size_t b : account.dropped) {
    patch.dropped.push_back(std::move((*installed.files)[b].relative));
  }
  installed.files.reset();
  // The rebuilt files, which the archive's sizes did not show: in the
  // staging directory, then copied into install_dir with those shipped whole.
  SpaceNeed need;
  for (std::size_t i = 0; i < new_files.value().size(); ++i) {
    const Arrival& arrival = account.arrivals[i];
    const std::optional<FileSum>& sum = new_files.value()[i].sum;
    if (!sum || (arrival.how != Arrival::How::kRebuilt && arrival.how != Arrival::How::kWhole)) {
      continue;
    }
    const std::uint64_t stored = stored_size(sum->size);
    need.installed = sum_capped(need.installed, stored);
    if (arrival.how == Arrival::How::kRebuilt) need.staged = sum_capped(need.staged, stored);
  }
  step = check_free_space(os, log, need, staging_dir, install_dir);
  if (!step.ok()) return step.error_value();
  // The files read whole are read between rebuilds, through the rebuilds'
  // own buffer.
  std::span<char> buffer = workspace.between_rebuilds();
  std::unique_ptr<char[]> own_buffer;
  if (buffer.empty()) {  // no decoder: the format 1 deltas need none
    own_buffer = std::make_unique_for_overwrite<char[]>(kReadBufferSize);
    buffer = {own_buffer.get(), kReadBufferSize};
  }
  const PatchInputs in{os,          description.value().version,
                       staging_dir, install_dir,
                       patch.root,  new_files.value(),
                       base_sums,   contents,
                       account,     buffer,
                       workspace};
  step = check_whole_files(in);
  if (!step.ok()) return step.error_value();
  step = rebuild_deltas(in);
  if (!step.ok()) return step.error_value();
  Result<std::size_t> unchanged = check_unchanged_files(in);
  if (!unchanged.ok()) return unchanged.error_value();
  for (std::size_t i = 0; i < new_files.value().size(); ++i) {
    if (account.arrivals[i].how != Arrival::How::kUnchanged) continue;
    patch.unchanged.push_back(std::move(new_files.value()[i].relative));
  }
  // A rebuilt marker counts as rebuilt, not as shipped whole.
  const std::size_t markers = marker_rebuilt ? 1 : 0;
  log_line(log, "  patch:       base " + lower_hex(patch.base) + " OK (" +
                    std::to_string(contents.deltas.size() + markers) + " rebuilt, " +
                    std::to_string(contents.whole.size() - markers) + " whole, " +
                    std::to_string(unchanged.value()) + " unchanged)");
  return patch;
}

Status check_patch_base(Platform& os, const Path& install_dir, const PreparedPatch& patch) {
  Result<std::string> bytes = read_whole_file(os, install_dir.join(kInstallMarkerName));
  std::string id = "none";
  if (bytes.ok()) {
    Result<Sha256Digest> digest = sha256_of(bytes.value());
    if (!digest.ok()) return digest.error_value();
    // The same bytes as when the patch was checked: the same sound marker.
    if (digest.value() == patch.base) return success();
    id = lower_hex(digest.value());
  }
  return refusal("patch base mismatch: installed build " + id + " is not " + lower_hex(patch.base));
}

}  // namespace bm
