#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "publish/similar.h"
#include "support/memory_file.h"
#include "support/test_util.h"

namespace bm::publish {
namespace {

using test::noise;

// A file's name keys find it under its new name: moved, in a renamed
// folder, named after another version; most telling first.
TEST(Similar, NameKeys) {
  EXPECT_EQ(name_keys("packs/pak-v12.pak"),
            (std::vector<std::string>{"/packs/pak-v#.pak", ">packs/pak-v12.pak", "=pak-v12.pak",
                                      "#pak-v#.pak"}));
  EXPECT_EQ(name_keys("a.txt"), (std::vector<std::string>{"/a.txt", "=a.txt", "#a.txt"}));
  NameIndex index;
  const std::vector<std::string> base = {"lib/6.1.0-55/kernel/a.ko", "old/maps/level.dat",
                                         "packs/pak-v12.pak",        "moved.bin",
                                         "other/level.dat",          "lib/6.1.0-55/kernel/b.ko"};
  for (std::size_t i = 0; i < base.size(); ++i) index.add(base[i], i);
  const struct {
    const char* name;
    std::vector<std::size_t> found;
  } kCases[] = {
      {"lib/6.1.0-56/kernel/a.ko", {0}},
      // The file in the folder of the same name first.
      {"new/maps/level.dat", {1, 4}},
      {"packs/pak-v13.pak", {2}},
      {"sub/moved.bin", {3}},
      {"unrelated.txt", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(index.find(c.name, 4), c.found);
  }
  EXPECT_EQ(index.find("new/maps/level.dat", 1), (std::vector<std::size_t>{1}));
}

// No look-up grows with the build: a name shared by many files keeps a few.
TEST(Similar, IndexesKeepAFewFilesAKey) {
  NameIndex names;
  for (std::size_t i = 0; i < 1000; ++i) names.add("f" + std::to_string(i) + "/index.html", i);
  EXPECT_EQ(names.find("g/index.html", 100).size(), NameIndex::kPerKey);
  SketchIndex sketches;
  const Sketch same = sketch_of(noise(20000, 3));
  for (std::size_t i = 0; i < 1000; ++i) sketches.add(same, i);
  EXPECT_EQ(sketches.find(same).size(), SketchIndex::kPerKey);
}

// The sketch estimates how much content two files share.
TEST(Similar, ResemblanceFollowsSharedContent) {
  const std::string a = noise(200000, 1);
  const std::string b = noise(200000, 2);
  std::string edited = a;
  for (std::size_t i = 0; i < 2000; ++i) edited[50000 + i] = 'x';
  const Sketch sa = sketch_of(a);
  EXPECT_EQ(sa.hashes.size(), kSketchSize);
  EXPECT_EQ(resemblance(sa, sa), 1.0);
  EXPECT_GT(resemblance(sa, sketch_of(edited)), 0.8);
  EXPECT_LT(resemblance(sa, sketch_of(b)), 0.05);
  const double half = resemblance(sa, sketch_of(a.substr(0, 100000) + b.substr(0, 100000)));
  EXPECT_GT(half, 0.15);
  EXPECT_LT(half, 0.6);
  EXPECT_EQ(resemblance(sa, sketch_of("")), 0.0);
  // A file read in pieces is sketched as its bytes are.
  test::MemoryFile file(a);
  Result<Sketch> read = sketch_of(file);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().hashes, sa.hashes);
  // Near-identical files find each other through the index; others do not.
  SketchIndex index;
  index.add(sa, 7);
  EXPECT_EQ(index.find(sketch_of(edited)), (std::vector<std::size_t>{7}));
  EXPECT_TRUE(index.find(sketch_of(b)).empty());
}

}  // namespace
}  // namespace bm::publish
