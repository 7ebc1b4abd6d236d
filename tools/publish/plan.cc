#include "publish/plan.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/path_rules.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "publish/work_pool.h"

namespace bm::publish {

namespace {

// A name that the missing executable was probably meant to be: the same name
// in other letter case, else the only ".exe" at the build's top level.
std::optional<std::string> executable_guess(const BuildListing& build, const std::string& exe) {
  std::vector<std::string> exes;
  for (const BuildFile& f : build.files) {
    if (f.relative.find('/') != std::string::npos) continue;
    if (equal_ignoring_ascii_case(f.relative, exe)) return f.relative;
    if (f.relative.size() > 4 &&
        equal_ignoring_ascii_case(f.relative.substr(f.relative.size() - 4), ".exe")) {
      exes.push_back(f.relative);
    }
  }
  if (exes.size() == 1) return exes.front();
  return std::nullopt;
}

// The path below the build of a file that lies inside it, else none.
std::optional<std::string> inside_build(const PackOptions& options, const Path& path) {
  std::error_code ec;
  const std::filesystem::path build =
      std::filesystem::weakly_canonical(options.build_dir.text(), ec);
  if (ec) return std::nullopt;
  const std::filesystem::path archive = std::filesystem::weakly_canonical(path.text(), ec);
  if (ec) return std::nullopt;
  const std::filesystem::path relative = archive.lexically_relative(build);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative.generic_string();
}

// Drops what the patterns and the archive's own path leave out, before any
// check: an excluded link or bad name must not refuse the build.
void leave_out(BuildListing& build, const std::vector<std::string>& patterns) {
  auto out = [&patterns](const std::string& p) { return is_excluded(p, patterns); };
  std::erase_if(build.files, [&out](const BuildFile& f) { return out(f.relative); });
  std::erase_if(build.directories, out);
  std::erase_if(build.links, out);
  std::erase_if(build.specials, out);
}

// The writer may leave bytes past the archive's end (an entry rewritten
// stored is shorter than its deflated try), and the platform layer has no
// way to cut a file.
Status cut_to(const Path& p, std::uint64_t size) {
  std::error_code ec;
  std::filesystem::resize_file(p.text(), size, ec);
  if (ec) return Error{os_error_text(ec.value())};
  return success();
}

constexpr std::size_t kHashChunk = 1u << 20;

// Hashes what is read through it. The writer reads a file from its start,
// and again from its start when it stores an entry it first deflated: a
// seek to 0 starts the digest over.
class HashingFile final : public File {
 public:
  explicit HashingFile(File& file) : file_(file), hash_(std::make_unique<Sha256>()) {}
  Result<std::size_t> read(void* buffer, std::size_t size) override {
    Result<std::size_t> n = file_.read(buffer, size);
    if (n.ok()) hash_->update(buffer, n.value());
    return n;
  }
  Result<std::size_t> write(const void* data, std::size_t size) override {
    return file_.write(data, size);
  }
  Status seek(std::uint64_t offset) override {
    if (offset == 0) hash_ = std::make_unique<Sha256>();
    return file_.seek(offset);
  }
  Result<std::uint64_t> size() override { return file_.size(); }
  Result<Sha256Digest> digest() { return hash_->finish(); }

 private:
  File& file_;
  std::unique_ptr<Sha256> hash_;
};

}  // namespace

std::string human_bytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  auto value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

bool is_excluded(std::string_view relative, const std::vector<std::string>& patterns) {
  const std::string path(relative);
  for (std::string pattern : patterns) {
    while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
    // A "/" anywhere but at the end ties the pattern to the build's top.
    const bool by_path = pattern.find('/') != std::string::npos;
    if (pattern.starts_with("/")) pattern.erase(0, 1);
    // The path itself and every folder above it: a folder left out takes its
    // contents along.
    for (std::size_t end = path.find('/');; end = path.find('/', end + 1)) {
      const std::string prefix = path.substr(0, end);
      const std::size_t slash = prefix.rfind('/');
      const std::string name = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
      const std::string& subject = by_path ? prefix : name;
      if (::fnmatch(pattern.c_str(), subject.c_str(), by_path ? FNM_PATHNAME : 0) == 0) {
        return true;
      }
      if (end == std::string::npos) break;
    }
  }
  return false;
}

Status add_build_file(Platform& os, ZipWriter& zip, const std::string& name, const Path& build_dir,
                      const BuildFile& file, const ProgressFn& progress) {
  const Path source = build_dir.join(file.relative);
  Result<std::unique_ptr<File>> in = os.open_read(source);
  if (!in.ok()) return Error{"open " + source.text() + ": " + in.error()};
  HashingFile hashed(*in.value());
  Status added = zip.add_file(name, file.executable ? kModeExecutable : kModeFile, hashed,
                              file.size, progress);
  if (!added.ok() || !file.sha256) return added;
  // The marker was written from the first read: a file rewritten at the
  // same size in between would ship other bytes than the marker names.
  Result<Sha256Digest> digest = hashed.digest();
  if (!digest.ok()) return digest.error_value();
  if (digest.value() != *file.sha256) return Error{name + " changed while packing"};
  return success();
}

std::size_t pack_jobs(const PackOptions& options) {
  return options.jobs > 0 ? options.jobs : default_jobs();
}

Result<PackPlan> plan_pack(Platform& os, const PackOptions& options,
                           const PackProgressFn& progress) {
  Result<BuildListing> listing = list_build(os, options.build_dir);
  if (!listing.ok()) return listing.error_value();
  if (std::optional<std::string> own = inside_build(options, options.archive)) {
    // Exact names: the archive's name may hold glob characters.
    std::erase_if(listing.value().files, [&own](const BuildFile& f) {
      return f.relative == *own || f.relative == *own + ".partial";
    });
  }
  // Nor the package a patch is made against.
  if (std::optional<std::string> base =
          options.base ? inside_build(options, *options.base) : std::nullopt) {
    std::erase_if(listing.value().files,
                  [&base](const BuildFile& f) { return f.relative == *base; });
  }
  leave_out(listing.value(), options.excludes);
  const BuildProblems problems = build_problems(listing.value(), options.exe);
  if (!problems.lines.empty()) {
    std::string text =
        "build " + options.build_dir.text() + " cannot be installed faithfully; refusing:";
    for (const std::string& p : problems.lines) text += "\n  " + p;
    if (problems.executable_missing) {
      if (std::optional<std::string> guess = executable_guess(listing.value(), *options.exe)) {
        text += "; did you mean " + *guess + "?";
      }
    }
    return Error{text};
  }

  // The updater lists the staged build in this order too, so the marker and
  // the archive read the same way it does.
  PackPlan plan;
  plan.files = std::move(listing.value().files);
  plan.files.push_back(BuildFile{kInstallMarkerName, false, 0});
  std::sort(plan.files.begin(), plan.files.end(), [](const BuildFile& a, const BuildFile& b) {
    return path_component_less(Path(a.relative), Path(b.relative));
  });
  // The marker names each file's size and SHA-256, so every file is read
  // once before the archive is written.
  plan.marker_files.reserve(plan.files.size());
  const std::size_t jobs = pack_jobs(options);
  std::vector<std::optional<Result<FileSum>>> sums(plan.files.size());
  std::vector<std::vector<char>> buffers(jobs);
  SharedOpener opener(os);
  PackProgress done;
  done.hashing = true;
  done.files_total = plan.files.size();
  for (const BuildFile& f : plan.files) done.bytes_total += f.size;
  const auto hash = [&](std::size_t i, std::size_t worker) {
    const BuildFile& f = plan.files[i];
    if (f.relative == kInstallMarkerName) return;
    if (buffers[worker].empty()) buffers[worker].resize(kHashChunk);
    sums[i] = file_sum(opener, options.build_dir.join(f.relative), buffers[worker]);
  };
  const auto take = [&](std::size_t i) -> Status {
    BuildFile& f = plan.files[i];
    std::optional<FileSum> sum;
    if (sums[i]) {
      if (!sums[i]->ok()) return sums[i]->error_value();
      sum = sums[i]->value();
      f.size = sum->size;
      f.sha256 = sum->sha256;
      done.bytes_done += sum->size;
    }
    plan.marker_files.push_back(MarkerFile{f.relative, sum});
    ++done.files_done;
    if (progress) progress(done);
    return success();
  };
  // A digest is small: every file may be hashed ahead of the one taken.
  Status hashed = run_in_order(plan.files.size(), jobs, plan.files.size(), hash, take);
  if (!hashed.ok()) return hashed.error_value();
  plan.marker = make_install_marker_v2(plan.marker_files, options.release_order);
  for (BuildFile& f : plan.files) {
    if (f.relative == kInstallMarkerName) f.size = plan.marker.size();
  }
  return plan;
}

Result<FileSum> file_sum(Platform& os, const Path& path, std::vector<char>& buffer) {
  SharedOpener opener(os);
  return file_sum(opener, path, buffer);
}

Result<FileSum> file_sum(SharedOpener& opener, const Path& path, std::vector<char>& buffer) {
  Result<std::unique_ptr<File>> in = opener.open_read(path);
  if (!in.ok()) return Error{"open " + path.text() + ": " + in.error()};
  Result<FileSum> sum = sum_of(*in.value(), buffer);
  if (!sum.ok()) return Error{"read " + path.text() + ": " + sum.error()};
  return sum;
}

Result<std::uint64_t> write_through_partial(
    Platform& os, const Path& archive, const std::function<Result<std::uint64_t>(File&)>& write) {
  const Path partial(archive.text() + ".partial");
  Result<std::unique_ptr<File>> out = os.create_file(partial, 0644);
  if (!out.ok()) return Error{"create " + partial.text() + ": " + out.error()};
  Result<std::uint64_t> length = write(*out.value());
  out.value().reset();
  Status placed = success();
  if (length.ok()) {
    placed = cut_to(partial, length.value());
    if (!placed.ok()) placed = Error{"truncate " + partial.text() + ": " + placed.error()};
  }
  if (length.ok() && placed.ok()) {
    placed = os.rename_replace(partial, archive);
    if (!placed.ok()) {
      placed = Error{"rename " + partial.text() + " to " + archive.text() + ": " + placed.error()};
    }
  }
  if (!length.ok() || !placed.ok()) {
    (void)os.delete_file(partial).ok();
    return length.ok() ? placed.error_value() : length.error_value();
  }
  return length;
}

}  // namespace bm::publish
