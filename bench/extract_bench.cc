// Extracts an archive into a directory with the updater's extraction code,
// and nothing else. bench/run.sh times it against `bsdtar -xf` and `unzip -q`
// on the same archive, each in its own process, measured alike.
//
// usage: bench_extract ARCHIVE DEST_DIR
//        bench_extract --read-only ARCHIVE   every entry read through the
//                                            reader (inflate and CRC checks)
//                                            and dropped: extraction without
//                                            its writes
//        bench_extract --inflate             prints the inflate built in
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/platform.h"
#include "staging/extract.h"
#include "zip/inflate.h"
#include "zip/zip_reader.h"

namespace {

bm::Status read_every_entry(bm::Platform& os, const bm::Path& archive) {
  bm::Result<std::unique_ptr<bm::File>> file = os.open_read(archive);
  if (!file.ok()) return file.error_value();
  bm::Result<bm::ZipReader> reader = bm::ZipReader::open(*file.value());
  if (!reader.ok()) return reader.error_value();
  std::vector<char> buffer(std::size_t{1} << 16);
  for (std::size_t i = 0; i < reader.value().size(); ++i) {
    bm::Result<bm::ZipEntryReader> entry = reader.value().entry(i);
    if (!entry.ok()) return entry.error_value();
    for (;;) {
      bm::Result<std::size_t> got = entry.value().read(buffer.data(), buffer.size());
      if (!got.ok()) return got.error_value();
      if (got.value() == 0) break;
    }
  }
  return bm::success();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--inflate") == 0) {
    std::printf("%s\n", bm::inflate_name());
    return 0;
  }
  const bool read_only = argc == 3 && std::strcmp(argv[1], "--read-only") == 0;
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_extract ARCHIVE DEST_DIR\n");
    return 2;
  }
  bm::Platform& os = bm::system_platform(argc, argv);
  bm::Status s = read_only ? read_every_entry(os, bm::Path(argv[2]))
                           : bm::extract_archive(os, nullptr, bm::Path(argv[1]), bm::Path(argv[2]));
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().c_str());
    return 1;
  }
  return 0;
}
