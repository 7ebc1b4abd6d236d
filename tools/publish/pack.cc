#include "publish/pack.h"

#include <unistd.h>

#include <algorithm>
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
constexpr char kUsage[] =
    "usage: brackmoss-publish pack BUILD_DIR -o ARCHIVE [--exe NAME] [--level 0-9]";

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

Result<std::uint64_t> pack_build(Platform& os, const PackOptions& options,
                                 const PackProgressFn& progress) {
  Result<BuildListing> listing = list_build(os, options.build_dir);
  if (!listing.ok()) return listing.error_value();
  const std::vector<std::string> problems = build_problems(listing.value(), options.exe);
  if (!problems.empty()) {
    std::string text =
        "build " + options.build_dir.text() + " cannot be installed faithfully; refusing:";
    for (const std::string& p : problems) text += "\n  " + p;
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
    return path_component_less(a->relative, b->relative);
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

int pack_command(Platform& os, const std::vector<std::string>& args, std::ostream& out,
                 std::ostream& err) {
  PackOptions options;
  std::optional<std::string> build_dir;
  std::optional<std::string> archive;
  auto usage_error = [&err](const std::string& why) {
    err << "brackmoss-publish pack: " << why << "\n" << kUsage << "\n";
    return 2;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "-o" || a == "--exe" || a == "--level") {
      if (!has_value) return usage_error(a + " needs a value");
      const std::string& v = args[++i];
      if (a == "-o") {
        archive = v;
      } else if (a == "--exe") {
        if (v.empty() || v.find_first_of("/\\") != std::string::npos) {
          return usage_error("--exe takes a file name at the build's top level: " + v);
        }
        options.exe = v;
      } else {
        if (v.size() != 1 || v[0] < '0' || v[0] > '9') {
          return usage_error("--level takes 0 (store) to 9: " + v);
        }
        options.level = v[0] - '0';
      }
    } else if (!a.empty() && a[0] == '-') {
      return usage_error("unknown option " + a);
    } else if (build_dir) {
      return usage_error("more than one build directory");
    } else {
      build_dir = a;
    }
  }
  if (!build_dir) return usage_error("no build directory");
  if (!archive) return usage_error("no archive (-o)");
  options.build_dir = Path(*build_dir);
  options.archive = Path(*archive);

  const bool terminal = &err == &std::cerr && ::isatty(STDERR_FILENO) == 1;
  std::uint64_t last_shown = 0;
  auto show = [&](const PackProgress& p) {
    const std::uint64_t now = os.now_ms();
    if (now - last_shown < 100 && p.files_done != p.files_total) return;
    last_shown = now;
    err << "\r  packing: " << p.files_done << "/" << p.files_total << " files, "
        << (p.bytes_done >> 20) << "/" << (p.bytes_total >> 20) << " MiB" << std::flush;
  };
  Result<std::uint64_t> packed =
      pack_build(os, options, terminal ? PackProgressFn(show) : PackProgressFn());
  if (terminal && last_shown != 0) err << "\n";
  if (!packed.ok()) {
    err << "brackmoss-publish pack: " << packed.error() << "\n";
    return 1;
  }
  if (terminal) {
    out << "packed " << options.archive.text() << " (" << packed.value() << " bytes)\n";
  }
  return 0;
}

}  // namespace bm::publish
