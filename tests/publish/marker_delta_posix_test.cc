#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "package/marker_format.h"
#include "package/patch_format.h"
#include "publish/marker_delta.h"
#include "support/rebuild.h"

namespace bm::publish {
namespace {

using test::rebuilt;

// A marker of `files` numbered files, file `changed` with another sum.
std::string marker(std::size_t files, std::size_t changed = SIZE_MAX) {
  std::vector<MarkerFile> listed = {{kInstallMarkerName, std::nullopt}};
  for (std::size_t i = 0; i < files; ++i) {
    FileSum sum{1000 + i, {}};
    for (std::size_t b = 0; b < sum.sha256.size(); ++b) {
      sum.sha256[b] = static_cast<std::uint8_t>((i * 131 + b * 7 + (i == changed ? 99 : 0)) % 251);
    }
    if (i == changed) sum.size += 17;
    listed.push_back(
        {"data/level" + std::to_string(i / 100) + "/asset_" + std::to_string(i) + ".cfg", sum});
  }
  return make_install_marker_v2(listed);
}

// Whatever the two texts, the delta rebuilds the new one byte for byte.
TEST(MarkerDelta, RebuildsAnyTextFromAnyBase) {
  const std::string m = marker(300);
  const std::string one_changed = marker(300, 150);
  std::string reordered = marker(0);
  for (int i = 299; i >= 0; --i) {
    const std::string line = "1\t" + std::string(64, 'a') + "\tf" + std::to_string(i) + "\n";
    reordered += line;
  }
  const struct {
    const char* name;
    std::string base;
    std::string target;
  } kCases[] = {
      {"the same", m, m},
      {"one line changed", m, one_changed},
      {"lines added", marker(200), m},
      {"lines dropped", m, marker(200)},
      {"another list", m, reordered},
      {"an empty base", "", m},
      {"no final line feed", m, m.substr(0, m.size() - 1)},
      {"an empty target", m, ""},
      {"CR LF", m, "brackmoss-install 2\r\n-\t-\t.brackmoss-install\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string delta = marker_delta(c.base, c.target);
    EXPECT_TRUE(rebuilt(delta, c.base, c.target.size()) == c.target);
  }
}

// A changed file's line costs its new size and digest and the copies around
// them: a delta of a 10,000-file marker with one line changed is smaller
// than the line itself plus three operations.
TEST(MarkerDelta, OneChangedLineCostsLittleMoreThanItsSum) {
  const std::string base = marker(10000);
  const std::string target = marker(10000, 4321);
  const std::string delta = marker_delta(base, target);
  EXPECT_TRUE(rebuilt(delta, base, target.size()) == target);
  // The magic, two copies and one data operation of the digest, the size
  // and a tab.
  EXPECT_LE(delta.size(), kDeltaMagicSize + 17 + 9 + 64 + 5 + 1 + 17);
}

}  // namespace
}  // namespace bm::publish
