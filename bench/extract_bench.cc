// Extracts an archive into a directory with the updater's extraction code,
// and nothing else. bench/run.sh times it against `bsdtar -xf` and `unzip -q`
// on the same archive, each in its own process, measured alike.
//
// usage: bench_extract ARCHIVE DEST_DIR
//        bench_extract --inflate      prints the inflate built in
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "staging/extract.h"
#include "zip/inflate.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--inflate") == 0) {
    std::printf("%s\n", bm::inflate_name());
    return 0;
  }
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
