/*
 * Table test for is_contained_name: a name may use ".." as long as it does not climb above its
 * start, so a/../b passes and a/../.. fails.
 */
#include "package/contained_name.h"

#include <gtest/gtest.h>

#include <string_view>

namespace bm {
namespace {

TEST(ContainedName, Cases) {
  const struct {
    const char* name;
    bool contained;
  } kCases[] = {
      {"a.txt", true},  {"./a.txt", true}, {"a/./b.txt", true}, {"a/b/../c.txt", true},
      {"a/../b", true}, {"", true},        {".", true},         {"./.", true},
      {"ab:c", true},   {"1:x", true},     {"..", false},       {"a/../..", false},
      {"../x", false},  {"/x", false},     {"\\x", false},      {"C:x", false},
      {"c:", false},    {"//s/x", false},  {"\\\\s\\x", false}, {"a\\..\\..\\x", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_contained_name(c.name), c.contained);
  }
  // The explicit length of 3 keeps the NUL inside the view; a plain C string would end before it.
  EXPECT_FALSE(is_contained_name(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace bm
