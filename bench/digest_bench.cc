// Hashes a file with the updater's digest routine and prints one line:
// "<bytes> <seconds> <max resident KiB> <sha256>". run.sh times it and
// `openssl dgst -sha256` on the same file the same way.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "platform/platform.h"
#include "verify/digest.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_digest <file>\n");
    return 2;
  }
  bm::Platform& os = bm::system_platform(argc, argv);
  const bm::Path file(argv[1]);
  bm::Result<std::unique_ptr<bm::File>> opened = os.open_read(file);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s: %s\n", argv[1], opened.error().c_str());
    return 1;
  }
  bm::Result<std::uint64_t> size = opened.value()->size();
  opened.value().reset();

  const auto start = std::chrono::steady_clock::now();
  bm::Result<std::string> digest = bm::archive_sha256_hex(os, file);
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  if (!digest.ok() || !size.ok()) {
    std::fprintf(stderr, "%s: %s\n", argv[1],
                 digest.ok() ? size.error().c_str() : digest.error().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%llu %.6f %ld %s\n", static_cast<unsigned long long>(size.value()), seconds.count(),
              usage.ru_maxrss, digest.value().c_str());
  return 0;
}
