/*
 * Checks how an updater's delta formats are found: delta_formats_in searches the program's bytes
 * for a marker text and reads the numbers after it, and is_updater_file tells by name which files
 * are updaters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "publish/delta_formats.h"
#include "support/test_util.h"

namespace bm::publish {
namespace {

using namespace std::string_literals;

TEST(DeltaFormats, ReadFromTheUpdatersBytes) {
  const struct {
    const char* name;
    // The s suffix on the literals keeps their NUL bytes; without it, "a later updater" would be
    // an empty string.
    std::string bytes;
    std::vector<int> formats;
  } kCases[] = {
      {"no marker: from before format 2", "MZ\0\0some code"s, {1}},
      {"the marker among other strings",
       "MZ\0brackmoss-updater delta formats: 1 2\0usage"s,
       {1, 2}},
      {"a later updater", "\0brackmoss-updater delta formats: 1 2 3\0"s, {1, 2, 3}},
      {"the words without a list, then the marker",
       "brackmoss-updater delta formats:\0brackmoss-updater delta formats: 2\0"s,
       {2}},
      {"at the very end", "brackmoss-updater delta formats: 1"s, {1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(delta_formats_in(c.bytes), c.formats);
  }
  // The updater this tree builds says what its rebuild reads.
  EXPECT_EQ(delta_formats_in(test::read_file(Path(BM_UPDATER_EXE))),
            (std::vector<int>{1, 2, 3, 4}));
}

TEST(DeltaFormats, UpdaterFiles) {
  // Only the last path component counts, after either slash, in any case and with or without .exe,
  // but it must match whole.
  EXPECT_TRUE(is_updater_file("brackmoss-updater.exe"));
  EXPECT_TRUE(is_updater_file("bin/Brackmoss-Updater.EXE"));
  EXPECT_TRUE(is_updater_file("tools\\brackmoss-updater"));
  EXPECT_FALSE(is_updater_file("brackmoss-updater.exe.bak"));
  EXPECT_FALSE(is_updater_file("my-brackmoss-updater.exe"));
}

}  // namespace
}  // namespace bm::publish
