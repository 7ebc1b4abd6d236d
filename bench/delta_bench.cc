// Makes one file's delta with the publisher's encoder and rebuilds the file
// from it with the updater's decoder, checking the result. bench/run.sh
// (section delta) runs it per pair and format beside bsdiff and
// `zstd --patch-from` on the same files.
//
// usage: bench_delta BASE NEW DELTA [format [dense-too [runs-level [changes-level]]]]
// prints: delta-bytes encode-seconds decode-seconds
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: bench_delta BASE NEW DELTA [format [dense-too [runs-level "
                 "[changes-level]]]]\n");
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

  // The new file's digest, then the rebuild's.
  bm::Sha256 want;
  if (!target.value()->seek(0).ok()) return fail("seek");
  std::string buffer(1 << 16, '\0');
  for (;;) {
    bm::Result<std::size_t> n = target.value()->read(buffer.data(), buffer.size());
    if (!n.ok()) return fail(n.error());
    if (n.value() == 0) break;
    want.update(buffer.data(), n.value());
  }
  auto delta = os.open_read(delta_path);
  auto source = os.open_read(base_path);
  if (!delta.ok() || !source.ok()) return fail("cannot open the delta");
  auto source_size = source.value()->size();
  if (!source_size.ok()) return fail(source_size.error());
  HashOnly sink;
  bm::Sha256 got;
  bm::Delta2Workspace workspace;
  const auto decode_start = std::chrono::steady_clock::now();
  bm::Result<std::uint64_t> made =
      bm::apply_delta(*delta.value(), *source.value(), source_size.value(), std::uint64_t{1} << 40,
                      sink, got, workspace);
  const double decode_s = since(decode_start);
  if (!made.ok()) return fail("rebuild: " + made.error());
  auto a = want.finish();
  auto b = got.finish();
  if (!a.ok() || !b.ok() || a.value() != b.value()) return fail("the rebuild differs");
  std::printf("%llu %.3f %.3f\n", static_cast<unsigned long long>(stats.value().bytes), encode_s,
              decode_s);
  return 0;
}
