#include "package/reserved_names.h"

#include <gtest/gtest.h>

namespace bm {
namespace {

// The names the updater keeps for itself, however a build or a record spells
// them, and the names that merely resemble them, which stay a build's own.
TEST(ReservedNames, TheUpdatersOwnNamesInEverySpelling) {
  const struct {
    const char* relative;
    bool reserved;
  } kCases[] = {
      {".brackmoss-lock", true},
      {".BrackMoss-LOCK", true},
      {".brackmoss-lock.", true},  // Windows drops the trailing dot
      {".brackmoss-lock ", true},
      {"./.brackmoss-lock", true},
      {".brackmoss-update", true},
      {".Brackmoss-Update.New", true},
      {".brackmoss-set-aside-1/game.exe.bmbak", true},
      {".BRACKMOSS-SET-ASIDE-7\\data\\a.pak", true},
      {".brackmoss-set-aside", true},
      {".brackmoss-set-asidex/a.txt", true},
      {"//.brackmoss-update", true},
      // A folder there would keep the updater from its lock or record.
      {".brackmoss-lock/a.txt", true},
      {".brackmoss-update\\x", true},
      // Elsewhere than the top level, or another name: the build's own.
      {"data/.brackmoss-lock", false},
      {"sub\\.brackmoss-update", false},
      {"data/.brackmoss-set-aside-1/a", false},
      {".brackmoss-lock2", false},
      {".brackmoss-update.old", false},
      {".brackmoss-install", false},
      {"brackmoss-lock", false},
      {".brackmoss-set-asid", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(is_reserved_name(c.relative), c.reserved);
  }
}

}  // namespace
}  // namespace bm
