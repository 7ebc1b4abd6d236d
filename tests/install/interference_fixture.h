// The installation between the crash of an update and the next run, as a
// player's machine leaves it: an old and a new build whose update can be
// stopped at any change, and the recovery and next update after it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "install/install_fixture.h"
#include "install/recovery.h"
#include "install/update_record.h"
#include "support/faulty_platform.h"
#include "support/test_util.h"

namespace bm {

inline Tree with_marker(Tree files) {
  std::string marker = "brackmoss-install 1\n";
  for (const auto& f : files) marker += f.first + "\n";
  files.emplace_back(".brackmoss-install", marker);
  std::sort(files.begin(), files.end());
  return files;
}

inline const Tree kOld = with_marker({{"game.exe", "v1"},
                                      {"a.txt", "old a"},
                                      {"data/config.txt", "old config"},
                                      {"sub/b.txt", "old b"},
                                      {"old.dll", "old"}});
inline const Tree kNew = with_marker({{"game.exe", "v2"},
                                      {"a.txt", "new a"},
                                      {"data/config.txt", "new config"},
                                      {"sub/b.txt", "new b"},
                                      {"c/new.txt", "new"}});

inline Tree replaced(Tree tree, const std::string& name, const std::string& content) {
  for (auto& [n, c] : tree) {
    if (n == name) c = content;
  }
  return tree;
}

inline bool has_line(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// On every volume: the real disk and memory with either target's rules. In
// memory a deleted file's identity goes to the next file made, as on ext4,
// so that every sweep meets a reused identity wherever one can arise.
class InterferenceTest : public test::OnEveryVolume<ApplyTest> {
 protected:
  void reset(const Tree& old_build, const Tree& new_build) {
    if (volume_.memory()) volume_.memory()->reuse_identities();
    ASSERT_TRUE(fs_.remove_tree(install_).ok());
    ASSERT_TRUE(fs_.remove_tree(stage_).ok());
    ASSERT_TRUE(fs_.create_directories(install_).ok());
    installed(old_build);
    stage(new_build);
  }
  // The update stopped at its nth change; false when it has fewer.
  bool stopped_update(int n) {
    test::FaultyPlatform os(fs_);
    os.skip_flushes();
    os.crash_at(n);
    (void)install(os).ok();
    return os.crashed();
  }
  std::optional<UpdateRecord> record() {
    Result<std::optional<UpdateRecord>> r = read_update_record(fs_, install_);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value() : std::nullopt;
  }
  // Nothing of the updater's own is left: no record, no backup.
  void expect_clean() {
    for (const auto& [name, content] : installation()) {
      EXPECT_EQ(name.find(".bmbak"), std::string::npos) << name;
      EXPECT_NE(name, ".brackmoss-update");
    }
  }
  // Every crash point of the update from kOld to kNew at which a record
  // stands, with `between` run before the recovery; `players` are the files
  // `between` leaves that neither build ships, which every run must keep.
  void sweep(const std::function<void(const UpdateRecord&)>& between,
             const std::function<void(const UpdateRecord&, const Lines&)>& check,
             const Tree& players = {}) {
    Tree next_build = kNew;
    next_build.insert(next_build.end(), players.begin(), players.end());
    std::sort(next_build.begin(), next_build.end());
    int points = 0;
    for (int n = 1;; ++n) {
      SCOPED_TRACE("stopped at change " + std::to_string(n));
      reset(kOld, kNew);
      if (!stopped_update(n)) break;
      const std::optional<UpdateRecord> stood = record();
      if (!stood) continue;
      ++points;
      between(*stood);
      test::MemoryLog log;
      Status recovered = recover_interrupted_update(fs_, log.get(), install_);
      ASSERT_TRUE(recovered.ok()) << recovered.error();
      expect_clean();
      check(*stood, log.lines());
      // Never stuck: the next update, with the build staged anew as every
      // run extracts its own, installs the new build exactly.
      stage(kNew);
      Status next = install();
      ASSERT_TRUE(next.ok()) << next.error();
      EXPECT_EQ(installation(), next_build);
    }
    EXPECT_GT(points, 10);
  }
};

}  // namespace bm
