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
#include "support/memory_platform.h"
#include "support/test_util.h"

namespace bm {
namespace {

using Files = std::map<std::string, std::string>;

// The installation by names folded to lower case, as such a volume tells
// them apart.
Files folded_tree(Platform& os, const Path& root) {
  Files out;
  for (auto [name, content] : test::tree_contents(os, root)) {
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
// back one whole build and loses no file. On the disk with the double
// finding names as such a volume does, and in memory with Windows' rules.
class RecoveryIgnoringCase : public ::testing::TestWithParam<test::Volume> {};
INSTANTIATE_TEST_SUITE_P(Volumes, RecoveryIgnoringCase,
                         ::testing::Values(test::Volume::kDisk, test::Volume::kMemoryWindows),
                         test::VolumeName());

TEST_P(RecoveryIgnoringCase, BuildShippingItsOwnBackupNameRecoversAtEveryStop) {
  const Files previous = {{"a.txt", "old A"}, {"a.txt.bmbak", "old B"}, {"keep.txt", "mine"}};
  const Files next = {{"a.txt", "new A"}, {"a.txt.bmbak", "new B"}, {"keep.txt", "mine"}};
  int stops = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("stopped at change " + std::to_string(n));
    test::TestVolume tmp(GetParam());
    Platform& fs = tmp.os();
    const bool on_disk = GetParam() == test::Volume::kDisk;
    const Path stage = tmp / "stage";
    const Path install = tmp / "install";
    test::write_file(fs, install.join("A.txt"), "old A");
    test::write_file(fs, install.join("a.TXT.BMBAK"), "old B");
    test::write_file(fs, install.join("keep.txt"), "mine");
    test::write_file(fs, stage.join("A.txt"), "new A");
    test::write_file(fs, stage.join("a.TXT.BMBAK"), "new B");

    test::FaultyPlatform stopped(fs);
    if (on_disk) stopped.ignore_case_below(tmp.root());
    stopped.skip_flushes();
    stopped.crash_at(n);
    const Status outcome = install_staged_build(stopped, nullptr, stage, install);
    if (!stopped.crashed()) {
      // Uninterrupted, the update installs both files.
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_EQ(folded_tree(fs, install), next);
      break;
    }
    ++stops;
    test::FaultyPlatform later(fs);
    if (on_disk) later.ignore_case_below(tmp.root());
    const Status recovered = recover_interrupted_update(later, nullptr, install);
    ASSERT_TRUE(recovered.ok()) << recovered.error();
    const Files left = folded_tree(fs, install);
    EXPECT_TRUE(left == previous || left == next) << testing::PrintToString(left);
  }
  EXPECT_GT(stops, 8);
}

}  // namespace
}  // namespace bm
