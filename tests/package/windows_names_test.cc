/*
 * Checks windows_name_problem on single names, a backslash being a forbidden character here and
 * not a separator: near misses must give no problem, refused names one exact text.
 */
#include "package/windows_names.h"

#include <gtest/gtest.h>

namespace bm {
namespace {

TEST(WindowsNames, AllowedNames) {
  // COM10, LPT, nul_x and con-fig only resemble device names, so a prefix match would wrongly
  // refuse them.
  for (const char* name : {"Game.exe", "console.txt", "COM10", "LPT", "nul_x", "a.b.c", ".hidden",
                           "con-fig", "\xE6\x97\xA5\xE6\x9C\xAC.txt", "a b"}) {
    EXPECT_EQ(windows_name_problem(name), std::nullopt) << name;
  }
}

// Each name Windows would refuse or change, with the reason the publisher
// prints for it.
TEST(WindowsNames, RefusedNames) {
  // Device names count in any letter case, before an extension, even with a space before the dot,
  // and with a superscript digit (C2 B9 in UTF-8).
  const struct {
    const char* name;
    const char* problem;
  } kCases[] = {
      {"a|b", "name holds a character Windows forbids"},
      {"a:b.txt", "name holds a character Windows forbids"},
      {"tab\there", "name holds a character Windows forbids"},
      {"back\\slash", "name holds a character Windows forbids"},
      {"notes.", "name ends in a dot or a space"},
      {"dir ", "name ends in a dot or a space"},
      {"con", "reserved device name"},
      {"Lpt9.log.txt", "reserved device name"},
      {"nul .txt", "reserved device name"},
      {"COM\xC2\xB9", "reserved device name"},
      {"bad\xFF.txt", "name is not valid UTF-8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windows_name_problem(c.name), std::optional<std::string>(c.problem));
  }
}

}  // namespace
}  // namespace bm
