#include "publish/pack.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "package/archive_layout.h"
#include "package/marker_format.h"
#include "publish/patch.h"

namespace bm::publish {

namespace {

std::string seconds(std::uint64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000);
  return text;
}

Result<std::uint64_t> write_archive(Platform& os, const PackOptions& options, const PackPlan& plan,
                                    File& out, const PackProgressFn& progress) {
  ZipWriter zip(out, options.level, options.limits);
  PackProgress done;
  done.files_total = plan.files.size();
  for (const BuildFile& f : plan.files) done.bytes_total += f.size;
  for (const BuildFile& f : plan.files) {
    const std::string name = build_entry(f.relative);
    Status added = success();
    if (f.relative == kInstallMarkerName) {
      added = zip.add_bytes(name, kModeFile, plan.marker);
    } else {
      const ProgressFn on_bytes = [&](std::uint64_t n) {
        done.bytes_done += n;
        if (progress) progress(done);
      };
      added = add_build_file(os, zip, name, options.build_dir, f, on_bytes);
    }
    if (!added.ok()) return Error{"add " + f.relative + ": " + added.error()};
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
  Result<PackPlan> plan = plan_pack(os, options);
  if (!plan.ok()) return plan.error_value();
  return write_through_partial(os, options.archive, [&](File& out) {
    return write_archive(os, options, plan.value(), out, progress);
  });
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
  if (options.base) {
    // The deltas take the time: their files and new bytes, the rate, and
    // the time left at that rate.
    auto show_deltas = [&](const PatchProgress& p) {
      if (!terminal) return;
      const std::uint64_t now = os.now_ms();
      if (now - last_shown < 200 && p.files_done != p.files_total) return;
      last_shown = now;
      shown = true;
      const std::uint64_t elapsed = std::max<std::uint64_t>(now - start, 1);
      const std::uint64_t rate = std::max<std::uint64_t>(p.bytes_done * 1000 / elapsed, 1);
      err << "\r  deltas: " << p.files_done << "/" << p.files_total << " files, "
          << human_bytes(p.bytes_done) << " of " << human_bytes(p.bytes_total) << ", "
          << human_bytes(rate) << "/s, " << seconds((p.bytes_total - p.bytes_done) * 1000 / rate)
          << " left\x1b[K" << std::flush;
    };
    Result<PatchSummary> patch = pack_patch(os, options, show_deltas);
    if (shown) err << "\n";
    if (!patch.ok()) {
      err << "brackmoss-publish pack: " << patch.error() << "\n";
      return 1;
    }
    if (!options.quiet) err << patch_summary_text(options.archive, patch.value()) << "\n";
    return 0;
  }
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
