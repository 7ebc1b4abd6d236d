#include "package/source_chain.h"

#include <gtest/gtest.h>

#include <string>

#include "support/memory_file.h"

namespace bm {
namespace {

// Reads `size` bytes from `offset` on, as a delta's rebuild does: asking
// again for the rest until the chain gives nothing more.
std::string read_from(File& chain, std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    Result<std::size_t> n = chain.read_at(offset + got, out.data() + got, size - got);
    EXPECT_TRUE(n.ok());
    if (!n.ok() || n.value() == 0) break;
    got += n.value();
  }
  out.resize(got);
  return out;
}

// Offsets past one part fall in the next, empty parts are passed over, and
// a read ends at the chain's end; seek and read agree with read_at.
TEST(SourceChain, ReadsItsPartsOneAfterTheOther) {
  test::MemoryFile a("abc");
  test::MemoryFile empty;
  test::MemoryFile b("defgh");
  SourceChain chain;
  chain.add(a, 3);
  chain.add(empty, 0);
  chain.add(b, 5);
  EXPECT_EQ(chain.size().value(), 8u);
  const struct {
    std::uint64_t offset;
    std::size_t size;
    const char* bytes;
  } kCases[] = {
      {0, 8, "abcdefgh"}, {2, 3, "cde"}, {3, 2, "de"}, {7, 5, "h"}, {8, 1, ""}, {100, 1, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(read_from(chain, c.offset, c.size), c.bytes);
  }
  // One part a call, so a reader that takes fewer bytes asks again.
  char two[4];
  EXPECT_EQ(chain.read_at(1, two, 4).value(), 2u);
  ASSERT_TRUE(chain.seek(2).ok());
  std::string seq;
  for (char ch; chain.read(&ch, 1).value() == 1;) seq += ch;
  EXPECT_EQ(seq, "cdefgh");
  EXPECT_FALSE(chain.write("x", 1).ok());
}

// A part is taken at the size it was added with: a file that grew is read
// no further, one that shrank ends the chain early rather than reading the
// next part in its place.
TEST(SourceChain, EachPartAtItsGivenSize) {
  test::MemoryFile grown("abcXYZ");
  test::MemoryFile shrunk("d");
  test::MemoryFile last("gh");
  SourceChain chain;
  chain.add(grown, 3);
  chain.add(shrunk, 3);
  chain.add(last, 2);
  EXPECT_EQ(read_from(chain, 0, 5), "abcd");
  EXPECT_EQ(read_from(chain, 6, 2), "gh");
}

}  // namespace
}  // namespace bm
