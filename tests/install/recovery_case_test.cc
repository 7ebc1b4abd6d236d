// Recovery on a volume that ignores letter case, where a build can ship a
// name that is also one of its own backup names. Written against outcomes
// only: whatever recovery does inside, the previous build comes back whole
// or the new one is finished.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

#include "install/extract_and_apply.h"
#include "install/recovery.h"
#include "install/update_record.h"
#include "support/faulty_platform.h"
#include "support/test_util.h"

namespace bm {
namespace {

using Files = std::map<std::string, std::string>;

// The installation by names folded to lower case, as such a volume tells
// them apart.
Files folded_tree(const Path& root) {
  Files out;
  for (auto [name, content] : test::tree_contents(root)) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out[name] = content;
  }
  return out;
}

// The build ships A.txt and a.TXT.BMBAK; the volume finds A.txt's backup
// name at a.TXT.BMBAK. Moving A.txt aside moves the previous a.TXT.BMBAK on
// to the next backup name, and moving a.TXT.BMBAK aside moves it on once
// more: two names past its own. Stopped at every change, recovery brings
// back one whole build and loses no file.
TEST(RecoveryIgnoringCase, BuildShippingItsOwnBackupNameRecoversAtEveryStop) {
  const Files previous = {{"a.txt", "old A"}, {"a.txt.bmbak", "old B"}, {"keep.txt", "mine"}};
  const Files next = {{"a.txt", "new A"}, {"a.txt.bmbak", "new B"}, {"keep.txt", "mine"}};
  int stops = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("stopped at change " + std::to_string(n));
    test::TempDir tmp;
    const Path stage = tmp / "stage";
    const Path install = tmp / "install";
    test::write_file(install.join("A.txt"), "old A");
    test::write_file(install.join("a.TXT.BMBAK"), "old B");
    test::write_file(install.join("keep.txt"), "mine");
    test::write_file(stage.join("A.txt"), "new A");
    test::write_file(stage.join("a.TXT.BMBAK"), "new B");

    test::FaultyPlatform stopped(test::real_os());
    stopped.ignore_case_below(tmp.path());
    stopped.skip_flushes();
    stopped.crash_at(n);
    const Status outcome = install_staged_build(stopped, nullptr, stage, install);
    if (!stopped.crashed()) {
      // Uninterrupted, the update installs both files.
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_EQ(folded_tree(install), next);
      break;
    }
    ++stops;
    test::FaultyPlatform later(test::real_os());
    later.ignore_case_below(tmp.path());
    const Status recovered = recover_interrupted_update(later, nullptr, install);
    ASSERT_TRUE(recovered.ok()) << recovered.error();
    const Files left = folded_tree(install);
    EXPECT_TRUE(left == previous || left == next) << testing::PrintToString(left);
  }
  EXPECT_GT(stops, 8);
}

}  // namespace
}  // namespace bm
