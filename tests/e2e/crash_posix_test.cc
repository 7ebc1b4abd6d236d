// The updater killed for real (SIGKILL through strace's fault injection) at
// every call of each system call that changes the installation, then started
// again with the same package: the installation must end as version 2.0
// exactly, with the player's save kept and nothing of the update left over.
// In between, "--recover" alone must leave one whole build, 1.0 or 2.0. The
// same for the patch from 1.0 to 2.0, on an installation of the published
// 1.0 package.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/fixtures.h"
#include "install/install_lock.h"
#include "support/process.h"
#include "support/spawn_posix.h"
#include "support/test_util.h"
#include "zip/zip_reader.h"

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

bool has_entry(const Path& archive, const std::string& name) {
  Result<std::unique_ptr<File>> file = test::real_os().open_read(archive);
  if (!file.ok()) return false;
  Result<ZipReader> reader = ZipReader::open(*file.value());
  if (!reader.ok()) return false;
  for (std::size_t i = 0; i < reader.value().size(); ++i) {
    if (reader.value().info(i).name == name) return true;
  }
  return false;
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
  bool overlap(int nth, bool second_is_update, bool delete_lock, bool* overlapped);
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

// The updater under this test's own tracing, held still right after its
// nth rename until the test lets it go on: a second run started meanwhile
// meets it in the middle of its work for certain, whatever the machine's
// load, with no sleep deciding it.
class HeldUpdater {
 public:
  HeldUpdater(const std::vector<std::string>& args, const std::vector<test::EnvOverride>& env,
              int nth) {
    const std::string exe = test::updater_exe().text();
    test::SpawnVectors spawn(exe, args, env);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      ::execve(exe.c_str(), spawn.argv(), spawn.envp());
      ::_exit(127);
    }
    if (!wait() || !WIFSTOPPED(status_)) return;  // stopped at its exec
    ::ptrace(PTRACE_SETOPTIONS, pid_, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    int renames = 0;
    bool entering = true;
    bool renaming = false;
    long deliver = 0;
    for (;;) {
      ::ptrace(PTRACE_SYSCALL, pid_, nullptr, deliver);
      deliver = 0;
      if (!wait()) return;
      if (!WIFSTOPPED(status_)) return;  // it ended
      if (WSTOPSIG(status_) != (SIGTRAP | 0x80)) {
        deliver = WSTOPSIG(status_);  // a signal of its own: passed on
        continue;
      }
      if (entering) {
#if defined(__x86_64__)
        renaming = ::ptrace(PTRACE_PEEKUSER, pid_, offsetof(struct user_regs_struct, orig_rax),
                            nullptr) == SYS_rename;
#endif
      } else if (renaming && ++renames == nth) {
        held_ = true;
        return;
      }
      entering = !entering;
    }
  }
  HeldUpdater(const HeldUpdater&) = delete;
  HeldUpdater& operator=(const HeldUpdater&) = delete;
  ~HeldUpdater() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  // Stopped after its nth rename; false when it ended before.
  bool held() const { return held_; }
  // Lets it go on to its end: its exit code, or -1.
  int finish() {
    if (held_) {
      ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
      held_ = false;
      if (!wait()) return -1;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  bool running() const { return pid_ > 0 && !WIFEXITED(status_) && !WIFSIGNALED(status_); }
  bool wait() {
    while (::waitpid(pid_, &status_, 0) < 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }

  pid_t pid_ = -1;
  int status_ = 0;
  bool held_ = false;
};

// Two runs on one installation at once, for certain: an update held still
// right after its nth rename stays in the middle of its work until the test
// lets it go on, and a second update or a
// support desk's --recover runs meanwhile; at some of the moments another
// program deletes the lock file first. While the first holds the
// installation the second changes nothing and says so; the folder always
// ends as one whole build, and a run that reports success has its build
// there. False once the update has fewer renames than n.
bool KilledUpdateTest::overlap(int nth, bool second_is_update, bool delete_lock, bool* overlapped) {
  start_over();
  const Path second_archive = downloads_ / "second.zip";
  test::write_file(second_archive, package_);
  std::vector<std::string> second_args = update_args();
  second_args[1] = second_archive.text();
  if (!second_is_update) second_args = {"--recover", install_.path().text()};
  const Path log_a = tmp_ / "a";
  const Path log_b = tmp_ / "b";
  EXPECT_TRUE(test::real_os().create_directories(log_a).ok());
  EXPECT_TRUE(test::real_os().create_directories(log_b).ok());

  HeldUpdater first(update_args(), {{"TMPDIR", tmp_.path().text()}, {"TEMP", log_a.text()}}, nth);
  if (!first.held()) {  // fewer renames than n: it ran alone
    EXPECT_EQ(first.finish(), 0);
    await_relaunched_game();
    return false;
  }

  // Stopped while it holds the lock (from before the wait to its end), the
  // second run meets it for certain.
  Result<LockState> lock = probe_installation_lock(test::real_os(), install_.path());
  EXPECT_TRUE(lock.ok()) << lock.error();
  const bool held = lock.ok() && lock.value() == LockState::kHeld;
  if (held && delete_lock) {
    EXPECT_TRUE(test::real_os().delete_file(install_ / ".brackmoss-lock").ok());
  }
  const Tree meanwhile = test::tree_contents(install_.path());
  const int second = run({}, second_args, {{"TEMP", log_b.text()}});
  const std::string busy = "[updater failed] another run of the updater is working on " +
                           install_.path().text() + "; refusing";
  if (held) {
    *overlapped = true;
    EXPECT_EQ(second, 1);
    EXPECT_EQ(test::read_lines(log_b.join("brackmoss_updater.log")).back(), busy);
    EXPECT_EQ(test::tree_contents(install_.path()), meanwhile) << "the second run changed files";
  }
  // Each relaunched game notes that it ran in the same file: the second
  // update's note is awaited and dropped before the first goes on, so the
  // first's game can neither be mistaken for it nor write after the check.
  if (second_is_update && second == 0) await_relaunched_game();
  const int first_code = first.finish();
  if (held) {
    EXPECT_EQ(first_code, 0) << "the update that held the installation failed";
  }
  if (first_code == 0) await_relaunched_game();

  const Tree left = test::tree_contents(install_.path());
  EXPECT_TRUE(left == v1_ || left == v2_) << "a mix of two builds";
  if (first_code == 0) {
    EXPECT_EQ(left, v2_) << "the update reported success";
  }
  if (second_is_update && second == 0) {
    EXPECT_EQ(left, v2_) << "the second update reported success";
  }
  for (const auto& [code, dir] : {std::pair{first_code, log_a}, std::pair{second, log_b}}) {
    if (code == 0) continue;
    EXPECT_EQ(code, 1);
    EXPECT_EQ(test::read_lines(dir.join("brackmoss_updater.log")).back(), busy);
  }
  return true;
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
  // The updater under test reads format 4: its patch rebuilds the new
  // marker from the installed one and its deltas are of format 4, so the
  // sweep covers both.
  EXPECT_TRUE(has_entry(fixtures().join("published-patch-2.0.zip"), "Brackmoss-patch/m"));
  EXPECT_FALSE(has_entry(fixtures().join("published-patch-2.0.zip"),
                         "Brackmoss-patch/files/.brackmoss-install"));
  int positions = 0;
  sweep(/*patch=*/true, &positions);
  EXPECT_GT(positions, 10);
}

TEST_F(KilledUpdateTest, TwoRunsAtOnceEndInOneWholeBuild) {
  SKIP_UNDER_SANITIZERS();
#if !defined(__x86_64__)
  GTEST_SKIP() << "the test tells a rename by its x86-64 system call number";
#endif
  // Each moment at which the update holds the installation meets the next
  // kind of second run in turn: --recover or an update, the lock file left
  // or deleted.
  int met[2][2] = {};
  int moments = 0;
  for (int n = 1;; ++n) {
    const bool second_is_update = moments % 2 == 1;
    const bool delete_lock = moments % 4 >= 2;
    SCOPED_TRACE(std::string(second_is_update ? "a second update" : "--recover") +
                 " after rename " + std::to_string(n) +
                 (delete_lock ? ", the lock file deleted" : ""));
    bool overlapped = false;
    if (!overlap(n, second_is_update, delete_lock, &overlapped)) break;
    if (overlapped) {
      ++moments;
      ++met[second_is_update][delete_lock];
    }
  }
  for (const auto& kind : met) {
    for (const int count : kind) EXPECT_GE(count, 1);
  }
  EXPECT_GE(moments, 6);
}

}  // namespace
}  // namespace bm
