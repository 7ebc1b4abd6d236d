#include <gtest/gtest.h>

#include <string>

#include "publish/zip_writer.h"
#include "support/memory_file.h"
#include "support/test_util.h"

namespace bm::publish {
namespace {

using test::MemoryFile;
using test::noise;

// A file deflated apart, on another thread, and added as it is makes the
// archive add_file makes of the same file, byte for byte: a patch's whole
// entry from the data deflated beside its delta is the entry one worker
// writes. Sizes about the reader's chunk (1 MiB) and data that shrinks a
// lot and a little (data that does not shrink add_file stores, and so does
// the patch's writer).
TEST(ZipWriter, DataDeflatedApartIsTheEntryAddFileWrites) {
  std::string text;
  while (text.size() < (3u << 20)) text += "the same line of a log, " + std::to_string(text.size());
  const struct {
    const char* what;
    std::string data;
  } kCases[] = {
      {"a short run", std::string(64, 'a')},
      {"text under a chunk", text.substr(0, 100000)},
      {"text of one chunk", text.substr(0, 1u << 20)},
      {"text past a chunk", text.substr(0, (1u << 20) + 1)},
      {"text of several chunks", text},
      {"noise over a small alphabet",
       [] {
         std::string s = noise(2500000, 4);
         for (char& c : s) c = static_cast<char>('a' + (static_cast<unsigned char>(c) & 15));
         return s;
       }()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    for (const int level : {1, 6, 9}) {
      SCOPED_TRACE(level);
      MemoryFile in(c.data);
      MemoryFile whole;
      ZipWriter direct(whole, level);
      ASSERT_TRUE(direct.add_file("a/b.bin", 0644, in, c.data.size()).ok());
      ASSERT_TRUE(direct.finish().ok());

      MemoryFile again(c.data);
      MemoryFile deflated;
      const Result<DeflatedData> data = deflate_file(again, c.data.size(), level, deflated);
      ASSERT_TRUE(data.ok()) << data.error();
      EXPECT_EQ(data.value().read, c.data.size());
      EXPECT_EQ(data.value().packed, deflated.bytes().size());
      MemoryFile apart;
      ZipWriter taken(apart, level);
      ASSERT_TRUE(taken
                      .add_deflated("a/b.bin", 0644, c.data.size(), data.value().crc, deflated,
                                    data.value().packed)
                      .ok());
      ASSERT_TRUE(taken.finish().ok());
      EXPECT_TRUE(apart.bytes() == whole.bytes());
    }
  }
}

// A file that grew after it was planned is read no further than a byte past
// its planned size, which tells the caller it changed.
TEST(ZipWriter, DeflatingAFileThatGrewStopsPastItsSize) {
  MemoryFile in(std::string(3u << 20, 'a'));
  MemoryFile deflated;
  const Result<DeflatedData> data = deflate_file(in, 1000, 6, deflated);
  ASSERT_TRUE(data.ok()) << data.error();
  EXPECT_GT(data.value().read, 1000u);
  EXPECT_LE(data.value().read, 1u << 20);
}

}  // namespace
}  // namespace bm::publish
