// The updater killed for real (SIGKILL through strace's fault injection) at
// every call of each system call that changes the installation, then started
// again with the same package: the installation must end as version 2.0
// exactly, with the player's save kept and nothing of the update left over.
// In between, "--recover" alone must leave one whole build, 1.0 or 2.0. The
// same for the patch from 1.0 to 2.0, on an installation of the published
// 1.0 package.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/fixtures.h"
#include "support/process.h"
#include "support/test_util.h"

namespace bm {
namespace {

using Tree = std::vector<std::pair<std::string, std::string>>;

using test::fixtures;
using test::read_manifest;

Tree with_save(Tree tree) {
  tree.emplace_back("saves/slot1.sav", "level 3");
  std::sort(tree.begin(), tree.end());
  return tree;
}

class KilledUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_package("update-2.0");
    v1_ = with_save(test::tree_contents(fixtures().join("v1")));
    v2_ = with_save(test::tree_contents(fixtures().join("v2")));
  }

  void use_package(const std::string& name) {
    manifest_ = read_manifest(name);
    package_ = test::read_file(fixtures().join(name + ".zip"));
    archive_ = downloads_ / (name + ".zip");
  }

  void start_over() {
    for (const Path& dir : {install_.path(), tmp_.path()}) {
      ASSERT_TRUE(test::real_os().remove_tree(dir).ok());
      ASSERT_TRUE(test::real_os().create_directories(dir).ok());
    }
    for (const auto& [rel, data] : v1_) test::write_file(install_ / rel, data);
    test::write_file(archive_, package_);
  }

  // The updater's exit code, or -1 when it was killed; `prefix` runs it
  // under another program (strace).
  int run(const std::vector<std::string>& prefix, const std::vector<std::string>& tail,
          std::vector<test::EnvOverride> env = {}) {
    std::vector<std::string> args(prefix.begin() + (prefix.empty() ? 0 : 1), prefix.end());
    if (!prefix.empty()) args.push_back(test::updater_exe().text());
    args.insert(args.end(), tail.begin(), tail.end());
    const Path exe = prefix.empty() ? test::updater_exe() : Path(prefix.front());
    const std::string tmp = tmp_.path().text();
    env.emplace_back("TMPDIR", tmp);
    Result<int> code = test::run_process(exe, args, env);
    // strace ends itself with the signal that killed the updater.
    if (!code.ok() && code.error().find("signal 9") != std::string::npos) return -1;
    EXPECT_TRUE(code.ok()) << code.error();
    return code.ok() ? code.value() : -2;
  }
  // A successful update relaunches the stand-in game, which notes that it
  // ran beside its exe and exits: wait for that, so it cannot write into the
  // next attempt's installation, and drop the note.
  void await_relaunched_game(const std::string& version = "2.0") {
    const Path ran = install_ / "game.exe.ran";
    const std::string text = "game " + version + " ran\n";
    for (int i = 0; i < 1500 && !(test::file_exists(ran) && test::read_file(ran) == text); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(test::real_os().delete_file(ran).ok());
  }
  std::vector<std::string> update_args() {
    return {"1",
            archive_.text(),
            manifest_["sha256"],
            install_.path().text(),
            (install_ / "game.exe").text(),
            manifest_["version"],
            manifest_["filename"],
            manifest_["signature_hex"]};
  }

  std::map<std::string, std::string> manifest_;
  std::string package_;
  Tree v1_, v2_;
  test::TempDir install_, tmp_, downloads_;
  Path archive_;

  // Kills the update at every call of each kind in turn, counting the kill
  // points in `positions`.
  void sweep(bool patch, int* positions);
  void overlap(bool second_is_update, int offset_ms);
};

void KilledUpdateTest::sweep(bool patch, int* positions) {
  int mixed = 0;
  for (const char* call : {"rename", "unlink", "copy_file_range", "fdatasync", "syncfs"}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::string(call) + " #" + std::to_string(n));
      start_over();
      const std::string inject =
          std::string("inject=") + call + ":signal=KILL:when=" + std::to_string(n);
      // strace gives the killed child's signal as its own exit status.
      const int killed =
          run({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", inject}, update_args());
      if (killed == 0) {  // fewer than n such calls: nothing left to try
        await_relaunched_game();
        break;
      }
      ++*positions;
      ASSERT_EQ(run({}, {"--recover", install_.path().text()}), 0);
      const Tree recovered = test::tree_contents(install_.path());
      if (recovered != v1_ && recovered != v2_) {
        ++mixed;
        ADD_FAILURE() << "a mix of two builds after --recover";
      }
      ASSERT_TRUE(test::real_os().remove_tree(tmp_.path()).ok());
      ASSERT_TRUE(test::real_os().create_directories(tmp_.path()).ok());
      if (!test::file_exists(archive_)) test::write_file(archive_, package_);
      const int code = run({}, update_args());
      // Killed after its commit point, a patch's run has left 2.0 standing,
      // which is no longer the patch's base: the next run refuses it.
      const bool refused_on_2_0 = patch && code == 1 && test::tree_contents(install_.path()) == v2_;
      if (!refused_on_2_0) {
        EXPECT_EQ(code, 0);
        await_relaunched_game();
      }
      EXPECT_EQ(test::tree_contents(install_.path()), v2_);
    }
  }
  EXPECT_EQ(mixed, 0);
}

// Two runs on one installation at once: an update slowed down at every
// rename (as a slow disk or a scanner would), and a second update or a
// support desk's --recover started while it works, at several moments.
// Whoever comes second while the first holds the installation changes
// nothing and says so; the folder always ends as one whole build, and a run
// that reports success has its build there.
void KilledUpdateTest::overlap(bool second_is_update, int offset_ms) {
  start_over();
  const Path second_archive = downloads_ / "second.zip";
  test::write_file(second_archive, package_);
  std::vector<std::string> second_args = update_args();
  second_args[1] = second_archive.text();
  if (!second_is_update) second_args = {"--recover", install_.path().text()};
  const Path log_a = tmp_ / "a";
  const Path log_b = tmp_ / "b";
  ASSERT_TRUE(test::real_os().create_directories(log_a).ok());
  ASSERT_TRUE(test::real_os().create_directories(log_b).ok());
  std::future<int> first = std::async(std::launch::async, [&] {
    return run({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                "inject=rename:delay_enter=150000"},
               update_args(), {{"TEMP", log_a.text()}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(offset_ms));
  const int second = run({}, second_args, {{"TEMP", log_b.text()}});
  const int first_code = first.get();
  // A relaunched game notes that it ran: wait for every one, then drop it.
  const int relaunched = (first_code == 0 ? 1 : 0) + (second_is_update && second == 0 ? 1 : 0);
  if (relaunched > 0) await_relaunched_game();
  std::this_thread::sleep_for(std::chrono::milliseconds(relaunched > 1 ? 300 : 0));
  (void)test::real_os().delete_file(install_ / "game.exe.ran").ok();

  const Tree left = test::tree_contents(install_.path());
  EXPECT_TRUE(left == v1_ || left == v2_) << "a mix of two builds";
  if (first_code == 0) {
    EXPECT_EQ(left, v2_) << "the update reported success";
  }
  if (second_is_update && second == 0) {
    EXPECT_EQ(left, v2_) << "the second update reported success";
  }
  const std::string busy = "[updater failed] another run of the updater is working on " +
                           install_.path().text() + "; refusing";
  for (const auto& [code, dir] : {std::pair{first_code, log_a}, std::pair{second, log_b}}) {
    if (code == 0) continue;
    EXPECT_EQ(code, 1);
    EXPECT_EQ(test::read_lines(dir.join("brackmoss_updater.log")).back(), busy);
  }
}

#if defined(__SANITIZE_ADDRESS__)
// Some hundred runs of an instrumented updater under strace take many
// minutes and check nothing the plain build does not: the sanitizers look
// at the code these runs share with the sweep through the fault double.
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "the real-process sweep runs in the plain build"
#else
#define SKIP_UNDER_SANITIZERS() (void)0
#endif

TEST_F(KilledUpdateTest, EveryKillPointEndsInOneWholeBuild) {
  SKIP_UNDER_SANITIZERS();
  int positions = 0;
  sweep(/*patch=*/false, &positions);
  // Each of the calls happens several times in an update.
  EXPECT_GT(positions, 20);
}

TEST_F(KilledUpdateTest, EveryKillPointOfAPatchEndsInOneWholeBuild) {
  SKIP_UNDER_SANITIZERS();
  // 1.0 as its published full package installs it, the base of the patch.
  use_package("published-1.0");
  v1_.clear();
  start_over();
  for (const auto& [rel, data] : test::tree_contents(fixtures().join("v1"))) {
    test::write_file(install_ / rel, data);
  }
  test::write_file(install_ / "saves/slot1.sav", "level 3");
  ASSERT_EQ(run({}, update_args()), 0);
  await_relaunched_game("1.0");
  v1_ = test::tree_contents(install_.path());
  use_package("published-2.0");
  start_over();
  ASSERT_EQ(run({}, update_args()), 0);
  await_relaunched_game();
  v2_ = test::tree_contents(install_.path());
  use_package("published-patch-2.0");
  int positions = 0;
  sweep(/*patch=*/true, &positions);
  EXPECT_GT(positions, 10);
}

TEST_F(KilledUpdateTest, TwoRunsAtOnceEndInOneWholeBuild) {
  SKIP_UNDER_SANITIZERS();
  for (const bool second_is_update : {false, true}) {
    for (const int offset_ms : {0, 150, 400, 800, 1300, 2000}) {
      SCOPED_TRACE(std::string(second_is_update ? "a second update" : "--recover") + " after " +
                   std::to_string(offset_ms) + " ms");
      overlap(second_is_update, offset_ms);
    }
  }
}

}  // namespace
}  // namespace bm
