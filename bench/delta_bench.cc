// Makes one file's delta with the publisher's encoder and rebuilds the file
// from it with the updater's decoder, checking the result. bench/run.sh
// (section delta) runs it per pair and format beside bsdiff and
// `zstd --patch-from` on the same files.
//
// usage: bench_delta BASE NEW DELTA [format [dense-too [runs-level [changes-level]]]]
// prints: delta-bytes encode-seconds decode-seconds
// usage: bench_delta --apply BASE NEW DELTA
// rebuilds NEW from an existing DELTA and nothing else, so that the process's
// peak memory is the decoder's (the caller reads it, e.g. /usr/bin/time -f %M)
// prints: decode-seconds
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crypto/crypto.h"
#include "package/patch_format.h"
#include "platform/platform.h"
#include "publish/delta2_encoder.h"

namespace {

class HashOnly : public bm::File {
 public:
  bm::Result<std::size_t> read(void*, std::size_t) override { return bm::Error{"write only"}; }
  bm::Result<std::size_t> write(const void*, std::size_t size) override { return size; }
  bm::Status seek(std::uint64_t) override { return bm::success(); }
  bm::Result<std::uint64_t> size() override { return std::uint64_t{0}; }
};

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_delta: %s\n", what.c_str());
  return 1;
}

// Rebuilds the new file from the delta with the updater's decoder and checks
// it against the new file's digest; returns the decode's seconds.
bm::Result<double> rebuild(bm::Platform& os, const bm::Path& base_path, const bm::Path& new_path,
                           const bm::Path& delta_path) {
  auto target = os.open_read(new_path);
  if (!target.ok()) return bm::Error{"cannot open the new file"};
  bm::Sha256 want;
  std::string buffer(1 << 16, '\0');
  for (;;) {
    bm::Result<std::size_t> n = target.value()->read(buffer.data(), buffer.size());
    if (!n.ok()) return bm::Error{n.error()};
    if (n.value() == 0) break;
    want.update(buffer.data(), n.value());
  }
  auto delta = os.open_read(delta_path);
  auto source = os.open_read(base_path);
  if (!delta.ok() || !source.ok()) return bm::Error{"cannot open the delta"};
  auto source_size = source.value()->size();
  if (!source_size.ok()) return bm::Error{source_size.error()};
  HashOnly sink;
  bm::Sha256 got;
  bm::Delta2Workspace workspace;
  const auto decode_start = std::chrono::steady_clock::now();
  bm::Result<std::uint64_t> made =
      bm::apply_delta(*delta.value(), *source.value(), source_size.value(), std::uint64_t{1} << 40,
                      sink, got, workspace);
  const double decode_s = since(decode_start);
  if (!made.ok()) return bm::Error{"rebuild: " + made.error()};
  auto a = want.finish();
  auto b = got.finish();
  if (!a.ok() || !b.ok() || a.value() != b.value()) return bm::Error{"the rebuild differs"};
  return decode_s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--apply") {
    bm::Platform& os = bm::system_platform(argc, argv);
    bm::Result<double> decode_s =
        rebuild(os, bm::Path(argv[2]), bm::Path(argv[3]), bm::Path(argv[4]));
    if (!decode_s.ok()) return fail(decode_s.error());
    std::printf("%.3f\n", decode_s.value());
    return 0;
  }
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: bench_delta BASE NEW DELTA [format [dense-too [runs-level "
                 "[changes-level]]]]\n       bench_delta --apply BASE NEW DELTA\n");
    return 2;
  }
  bm::publish::Delta2Options options;
  if (argc > 4) options.format = std::atoi(argv[4]);
  if (argc > 5) options.dense_too = std::atoi(argv[5]) != 0;
  if (argc > 6) options.runs_level = std::atoi(argv[6]);
  if (argc > 7) options.changes_level = std::atoi(argv[7]);
  bm::Platform& os = bm::system_platform(argc, argv);
  const bm::Path base_path(argv[1]);
  const bm::Path new_path(argv[2]);
  const bm::Path delta_path(argv[3]);
  auto base = os.open_read(base_path);
  auto target = os.open_read(new_path);
  auto out = os.create_file(delta_path);
  if (!base.ok() || !target.ok() || !out.ok()) return fail("cannot open the files");
  const auto start = std::chrono::steady_clock::now();
  bm::Result<bm::publish::Delta2Stats> stats =
      bm::publish::encode_delta2(*base.value(), *target.value(), *out.value(), options);
  const double encode_s = since(start);
  if (!stats.ok()) return fail(stats.error());
  out.value().reset();

  target.value().reset();
  bm::Result<double> decode_s = rebuild(os, base_path, new_path, delta_path);
  if (!decode_s.ok()) return fail(decode_s.error());
  std::printf("%llu %.3f %.3f\n", static_cast<unsigned long long>(stats.value().bytes), encode_s,
              decode_s.value());
  return 0;
}
