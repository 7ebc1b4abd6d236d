#include "publish/pack.h"

#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "base/path_rules.h"
#include "package/archive_layout.h"
#include "package/marker_format.h"
#include "publish/build_check.h"

namespace bm::publish {

namespace {

constexpr std::uint32_t kModeFile = 0100644;
constexpr std::uint32_t kModeExecutable = 0100755;

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A name that the missing executable was probably meant to be: the same name
// in other letter case, else the only ".exe" at the build's top level.
std::optional<std::string> executable_guess(const BuildListing& build, const std::string& exe) {
  std::vector<std::string> exes;
  for (const BuildFile& f : build.files) {
    if (f.relative.find('/') != std::string::npos) continue;
    if (ascii_iequal(f.relative, exe)) return f.relative;
    if (f.relative.size() > 4 && ascii_iequal(f.relative.substr(f.relative.size() - 4), ".exe")) {
      exes.push_back(f.relative);
    }
  }
  if (exes.size() == 1) return exes.front();
  return std::nullopt;
}

// The archive's path below the build when it lies inside it, else none.
std::optional<std::string> archive_inside_build(const PackOptions& options) {
  std::error_code ec;
  const std::filesystem::path build =
      std::filesystem::weakly_canonical(options.build_dir.text(), ec);
  if (ec) return std::nullopt;
  const std::filesystem::path archive =
      std::filesystem::weakly_canonical(options.archive.text(), ec);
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

std::string seconds(std::uint64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000);
  return text;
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

Result<std::uint64_t> write_archive(Platform& os, const PackOptions& options,
                                    const std::vector<const BuildFile*>& files,
                                    const std::string& marker, File& out,
                                    const PackProgressFn& progress) {
  ZipWriter zip(out, options.level, options.limits);
  PackProgress done;
  done.files_total = files.size();
  for (const BuildFile* f : files) done.bytes_total += f->size;
  for (const BuildFile* f : files) {
    const std::string name = std::string(kTopFolder) + "/" + f->relative;
    Status added = success();
    if (f->relative == kInstallMarkerName) {
      added = zip.add_bytes(name, kModeFile, marker);
    } else {
      const Path source = options.build_dir.join(f->relative);
      Result<std::unique_ptr<File>> in = os.open_read(source);
      if (!in.ok()) return Error{"open " + source.text() + ": " + in.error()};
      Result<std::uint64_t> size = in.value()->size();
      if (!size.ok()) return Error{"read " + source.text() + ": " + size.error()};
      const ProgressFn on_bytes = [&](std::uint64_t n) {
        done.bytes_done += n;
        if (progress) progress(done);
      };
      added = zip.add_file(name, f->executable ? kModeExecutable : kModeFile, *in.value(),
                           size.value(), on_bytes);
    }
    if (!added.ok()) return Error{"add " + f->relative + ": " + added.error()};
    ++done.files_done;
    if (progress) progress(done);
  }
  Result<std::uint64_t> length = zip.finish();
  if (!length.ok()) return Error{"write central directory: " + length.error()};
  return length;
}

}  // namespace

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

Result<std::uint64_t> pack_build(Platform& os, const PackOptions& options,
                                 const PackProgressFn& progress) {
  Result<BuildListing> listing = list_build(os, options.build_dir);
  if (!listing.ok()) return listing.error_value();
  if (std::optional<std::string> own = archive_inside_build(options)) {
    // Exact names: the archive's name may hold glob characters.
    std::erase_if(listing.value().files, [&own](const BuildFile& f) {
      return f.relative == *own || f.relative == *own + ".partial";
    });
  }
  leave_out(listing.value(), options.excludes);
  const std::vector<std::string> problems = build_problems(listing.value(), options.exe);
  if (!problems.empty()) {
    std::string text =
        "build " + options.build_dir.text() + " cannot be installed faithfully; refusing:";
    for (const std::string& p : problems) {
      text += "\n  " + p;
      const std::string missing = "executable missing at the build's top level: ";
      if (options.exe && p.starts_with(missing)) {
        if (std::optional<std::string> guess = executable_guess(listing.value(), *options.exe)) {
          text += "; did you mean " + *guess + "?";
        }
      }
    }
    return Error{text};
  }

  // The updater lists the staged build in this order too, so the marker and
  // the archive read the same way it does.
  BuildFile marker_file{kInstallMarkerName, false, 0};
  std::vector<const BuildFile*> files;
  files.reserve(listing.value().files.size() + 1);
  for (const BuildFile& f : listing.value().files) files.push_back(&f);
  files.push_back(&marker_file);
  std::sort(files.begin(), files.end(), [](const BuildFile* a, const BuildFile* b) {
    return path_component_less(Path(a->relative), Path(b->relative));
  });
  std::vector<std::string> shipped;
  shipped.reserve(files.size());
  for (const BuildFile* f : files) shipped.push_back(f->relative);
  const std::string marker = make_install_marker(shipped);
  marker_file.size = marker.size();

  const Path partial(options.archive.text() + ".partial");
  Result<std::unique_ptr<File>> out = os.create_file(partial, 0644);
  if (!out.ok()) return Error{"create " + partial.text() + ": " + out.error()};
  Result<std::uint64_t> length = write_archive(os, options, files, marker, *out.value(), progress);
  out.value().reset();
  Status placed = success();
  if (length.ok()) {
    placed = cut_to(partial, length.value());
    if (!placed.ok()) placed = Error{"truncate " + partial.text() + ": " + placed.error()};
  }
  if (length.ok() && placed.ok()) {
    placed = os.rename_replace(partial, options.archive);
    if (!placed.ok()) {
      placed = Error{"rename " + partial.text() + " to " + options.archive.text() + ": " +
                     placed.error()};
    }
  }
  if (!length.ok() || !placed.ok()) {
    (void)os.delete_file(partial).ok();
    return length.ok() ? placed.error_value() : length.error_value();
  }
  return length;
}

int pack_command(Platform& os, const PackOptions& options, std::ostream& /*out*/,
                 std::ostream& err) {
  const bool terminal = !options.quiet && &err == &std::cerr && ::isatty(STDERR_FILENO) == 1;
  const std::uint64_t start = os.now_ms();
  std::uint64_t last_shown = 0;
  bool shown = false;
  PackProgress last;
  auto show = [&](const PackProgress& p) {
    last = p;
    if (!terminal) return;
    const std::uint64_t now = os.now_ms();
    if (now - last_shown < 200 && p.files_done != p.files_total) return;
    last_shown = now;
    shown = true;
    const std::uint64_t elapsed = std::max<std::uint64_t>(now - start, 1);
    err << "\r  packing: " << p.files_done << "/" << p.files_total << " files, "
        << human_bytes(p.bytes_done) << " of " << human_bytes(p.bytes_total) << ", "
        << human_bytes(p.bytes_done * 1000 / elapsed) << "/s\x1b[K" << std::flush;
  };
  Result<std::uint64_t> packed = pack_build(os, options, show);
  if (shown) err << "\n";
  if (!packed.ok()) {
    err << "brackmoss-publish pack: " << packed.error() << "\n";
    return 1;
  }
  if (!options.quiet) {
    err << "packed " << options.archive.text() << ": " << last.files_total << " files, "
        << human_bytes(last.bytes_total) << " in, " << human_bytes(packed.value()) << " out, "
        << seconds(os.now_ms() - start) << "\n";
  }
  return 0;
}

}  // namespace bm::publish
