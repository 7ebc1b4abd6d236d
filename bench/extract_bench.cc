// Extracts an archive into a directory with the updater's extraction code,
// and nothing else. bench/run.sh times it against `bsdtar -xf` and `unzip -q`
// on the same archive, each in its own process, measured alike.
//
// usage: bench_extract ARCHIVE DEST_DIR
#include <cstdio>

#include "platform/platform.h"
#include "staging/extract.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_extract ARCHIVE DEST_DIR\n");
    return 2;
  }
  bm::Platform& os = bm::system_platform(argc, argv);
  bm::Status s = bm::extract_archive(os, nullptr, bm::Path(argv[1]), bm::Path(argv[2]));
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().c_str());
    return 1;
  }
  return 0;
}
