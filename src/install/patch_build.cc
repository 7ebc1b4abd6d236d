#include "install/patch_build.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "base/path_rules.h"
#include "base/text.h"
#include "install/staged_build.h"
#include "package/patch_format.h"

namespace bm {

namespace {

constexpr std::size_t kReadBufferSize = std::size_t{256} << 10;

Error refusal(const std::string& text) { return Error{text + "; a full package is needed"}; }
Error malformed(const std::string& why) { return refusal("malformed patch: " + why); }
Error base_file_differs(const std::string& relative) {
  return refusal("patch base file " + relative + " is missing or differs from the base build");
}
Error file_differs(const std::string& relative) {
  return refusal("patch file " + relative + " does not match the new build");
}

Path patch_folder(const Path& staging_dir) { return staging_dir.join(kPatchFolder); }

// The size and SHA-256 of a file, read once through one buffer.
Result<FileSum> sum_of_file(Platform& os, const Path& p) {
  Result<std::unique_ptr<File>> file = os.open_read(p);
  if (!file.ok()) return file.error_value();
  std::vector<unsigned char> buffer(kReadBufferSize);
  Sha256 hash;
  FileSum sum;
  for (;;) {
    Result<std::size_t> n = file.value()->read(buffer.data(), buffer.size());
    if (!n.ok() && n.error_kind() == ErrorKind::kInterrupted) continue;
    if (!n.ok()) return n.error_value();
    if (n.value() == 0) break;
    hash.update(buffer.data(), n.value());
    sum.size += n.value();
  }
  Result<Sha256Digest> digest = hash.finish();
  if (!digest.ok()) return digest.error_value();
  sum.sha256 = digest.value();
  return sum;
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
  return base;
}

Status check_base_id(const InstalledBase& installed, const Sha256Digest& base) {
  // A marker that counts as none is no base, whatever its bytes.
  if (installed.digest == base && installed.files) return success();
  return refusal("patch base mismatch: installed build " + installed.id + " is not " +
                 lower_hex(base));
}

// A marker's files by path component equality, in 16 bytes a file: the
// hash of each path's key, sorted, and a hit confirmed by comparing paths.
class KeyIndex {
 public:
  explicit KeyIndex(const std::vector<MarkerFile>& files) : files_(files) {
    slots_.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      slots_.push_back({hash_of(files[i].relative), static_cast<std::uint32_t>(i)});
    }
    std::sort(slots_.begin(), slots_.end());
  }

  std::optional<std::size_t> find(const std::string& relative) const {
    const Slot probe{hash_of(relative), 0};
    for (auto it = std::lower_bound(slots_.begin(), slots_.end(), probe);
         it != slots_.end() && it->hash == probe.hash; ++it) {
      if (path_components_equal(Path(files_[it->index].relative), Path(relative))) {
        return it->index;
      }
    }
    return std::nullopt;
  }

 private:
  struct Slot {
    std::uint64_t hash;
    std::uint32_t index;
    friend bool operator<(const Slot& a, const Slot& b) {
      return a.hash != b.hash ? a.hash < b.hash : a.index < b.index;
    }
  };
  static std::uint64_t hash_of(const std::string& relative) {
    return std::hash<std::string>{}(component_key(Path(relative)));
  }

  const std::vector<MarkerFile>& files_;
  std::vector<Slot> slots_;
};

// Rebuilds `target` below root from its delta and the installed `source`.
Status rebuild(Platform& os, const Path& staging_dir, const Path& root, const Path& install_dir,
               const PatchDelta& delta, const FileSum& source_sum, const FileSum& target_sum) {
  const Path delta_path = patch_folder(staging_dir).join(kPatchDeltasFolder).join(delta.target);
  if (!is_regular_file(os, delta_path)) return malformed("no delta for " + delta.target);
  Result<std::unique_ptr<File>> delta_file = os.open_read(delta_path);
  if (!delta_file.ok()) return malformed("delta for " + delta.target + ": " + delta_file.error());
  Result<std::unique_ptr<File>> source = os.open_read(install_dir.join(delta.source));
  if (!source.ok()) return base_file_differs(delta.source);
  const Path out_path = root.join(delta.target);
  if (std::optional<Path> parent = parent_path(out_path); parent && !parent->empty()) {
    Status made = os.create_directories(*parent);
    if (!made.ok()) return with_context("rebuild " + out_path.text() + ": ", made.error_value());
  }
  // The delta was extracted with the permission bits the new file has.
  Result<std::unique_ptr<File>> out = os.create_file(out_path, os.posix_mode(delta_path));
  if (!out.ok()) return with_context("rebuild " + out_path.text() + ": ", out.error_value());
  Sha256 hash;
  Result<std::uint64_t> written = apply_delta(*delta_file.value(), *source.value(), source_sum.size,
                                              target_sum.size, *out.value(), hash);
  if (!written.ok()) return malformed("delta for " + delta.target + ": " + written.error());
  Result<Sha256Digest> digest = hash.finish();
  if (!digest.ok()) return digest.error_value();
  if (FileSum{written.value(), digest.value()} != target_sum) return file_differs(delta.target);
  return success();
}

}  // namespace

bool is_staged_patch(Platform& os, const Path& staging_dir) {
  return is_regular_file(os, patch_folder(staging_dir).join(kPatchDescriptionName));
}

Result<PreparedPatch> prepare_patch(Platform& os, Log* log, const Path& staging_dir,
                                    const Path& install_dir, const Path& exe_path) {
  Result<std::string> text =
      read_whole_file(os, patch_folder(staging_dir).join(kPatchDescriptionName));
  if (!text.ok()) return malformed("description: " + text.error());
  Result<PatchDescription> description = parse_patch_description(text.value());
  if (!description.ok()) return malformed("description " + description.error());
  text.value().clear();
  text.value().shrink_to_fit();

  const InstalledBase installed = read_installed_base(os, install_dir);
  Status step = check_base_id(installed, description.value().base);
  if (!step.ok()) return step.error_value();
  const std::vector<MarkerFile>& base_files = *installed.files;

  PreparedPatch patch;
  patch.root = patch_folder(staging_dir).join(kPatchFilesFolder);
  patch.base = description.value().base;
  MarkerFiles parsed;
  {
    Result<std::string> new_marker = read_whole_file(os, patch.root.join(kInstallMarkerName));
    if (!new_marker.ok()) return malformed("the new build's marker: " + new_marker.error());
    parsed = parse_install_marker_files(new_marker.value());
  }
  if (!parsed) return malformed("the new build's marker is not a sound format 2 marker");
  const std::vector<MarkerFile>& new_files = *parsed;
  const KeyIndex base_index(base_files);
  const KeyIndex new_index(new_files);

  const std::optional<std::string> exe_name = leaf_name(exe_path);
  if (!exe_name) return Error{"exe_path has no leaf name: " + exe_path.text()};
  if (const std::optional<std::size_t> exe = new_index.find(*exe_name);
      !exe || !new_files[*exe].sum) {
    return malformed("the new build has no " + *exe_name);
  }

  // How each file of the new build arrives.
  enum class Arrives : std::uint8_t { kUnchanged, kWhole, kRebuilt };
  std::vector<Arrives> arrives(new_files.size(), Arrives::kUnchanged);
  std::size_t whole_count = 0;
  if (os.query(patch.root) == FileKind::kDirectory) {
    Result<std::vector<std::string>> whole = list_staged_build(os, patch.root);
    if (!whole.ok()) return whole.error_value();
    for (const std::string& relative : whole.value()) {
      const std::optional<std::size_t> i = new_index.find(relative);
      if (!i) return malformed(relative + " is not a file of the new build");
      arrives[*i] = Arrives::kWhole;
      ++whole_count;
      // The marker cannot list its own digest; the signature covers it.
      if (!new_files[*i].sum) continue;
      Result<FileSum> sum = sum_of_file(os, patch.root.join(relative));
      if (!sum.ok()) return with_context("read " + relative + ": ", sum.error_value());
      if (sum.value() != *new_files[*i].sum) return file_differs(relative);
    }
  }

  std::vector<bool> source_checked(base_files.size(), false);
  for (const PatchDelta& delta : description.value().deltas) {
    const std::optional<std::size_t> t = new_index.find(delta.target);
    if (!t || !new_files[*t].sum) {
      return malformed("delta target " + delta.target + " is not a file of the new build");
    }
    if (arrives[*t] != Arrives::kUnchanged) {
      return malformed(delta.target + " is shipped both whole and as a delta");
    }
    const std::optional<std::size_t> s = base_index.find(delta.source);
    if (!s || !base_files[*s].sum) {
      return malformed("delta source " + delta.source + " is not a file of the base build");
    }
    // Each base file is read once for its digest, however many files use it.
    if (!source_checked[*s]) {
      Result<FileSum> sum = sum_of_file(os, install_dir.join(delta.source));
      if (!sum.ok() || sum.value() != *base_files[*s].sum) return base_file_differs(delta.source);
      source_checked[*s] = true;
    }
    step = rebuild(os, staging_dir, patch.root, install_dir, delta, *base_files[*s].sum,
                   *new_files[*t].sum);
    if (!step.ok()) return step.error_value();
    arrives[*t] = Arrives::kRebuilt;
  }

  std::size_t unchanged = 0;
  for (std::size_t i = 0; i < new_files.size(); ++i) {
    if (arrives[i] != Arrives::kUnchanged) continue;
    const MarkerFile& file = new_files[i];
    const std::optional<std::size_t> b = base_index.find(file.relative);
    if (!file.sum || !b || base_files[*b].sum != file.sum) {
      return malformed(file.relative + " is neither shipped nor unchanged from the base build");
    }
    // Present at its size; its content is vouched for by the base, as with
    // any installed file the update does not touch.
    Result<std::uint64_t> size = size_of_file(os, install_dir.join(file.relative));
    if (!size.ok() || size.value() != file.sum->size) return base_file_differs(file.relative);
    ++unchanged;
  }
  for (const MarkerFile& file : base_files) {
    if (!new_index.find(file.relative)) patch.dropped.push_back(file.relative);
  }
  const std::size_t rebuilt = description.value().deltas.size();
  log_line(log, "  patch:       base " + lower_hex(patch.base) + " OK (" + std::to_string(rebuilt) +
                    " rebuilt, " + std::to_string(whole_count) + " whole, " +
                    std::to_string(unchanged) + " unchanged)");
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
