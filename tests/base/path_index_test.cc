#include "base/path_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm {
namespace {

// A path is found by path component equality, and the first of several equal
// ones wins, so that a lookup names the same file whatever the hash order.
TEST(PathIndex, FindsTheFirstEqualPath) {
  const std::vector<std::string> paths = {"data/a.pak", "Data/a.pak", "data\\a.pak", "b.txt", ""};
  const PathIndex index(paths.size(),
                        [&paths](std::size_t i) -> const std::string& { return paths[i]; });
  const struct {
    const char* path;
    std::optional<std::size_t> found;
  } kCases[] = {
      {"data/a.pak", 0},  {"data//./a.pak", 0}, {"data\\a.pak", 0}, {"Data/a.pak", 1},
      {"DATA/a.pak", {}}, {"b.txt/", 3},        {"./b.txt", {}},    {"", 4},
      {"a.pak", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(index.find(c.path), c.found);
  }
}

}  // namespace
}  // namespace bm
