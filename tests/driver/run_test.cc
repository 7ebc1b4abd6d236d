/*
 * Runs the whole updater inside the test process, over a platform that passes calls to the real
 * system but lets a test set arguments, environment and process ids and inject failures. A test
 * prepares files in a temporary folder, sets the arguments, calls run_updater and then judges the
 * exit code, the log and the files left on disk. Settings on the shared platform last until they
 * are changed, so a second call repeats the same command. Logs are mostly compared whole, which
 * also pins that a new run starts its log afresh.
 */
#include "driver/run.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "driver/update_log.h"
#include "install/extract_and_apply.h"
#include "install/update_record.h"
#include "support/faulty_platform.h"
#include "support/test_util.h"

namespace bm {
namespace {

// Ends right before the number, so a test can append the count it passed.
constexpr char kCountError[] =
    "[updater failed] expected 8 args (parent_pid archive_path sha256 install_dir exe_path "
    "version filename signature_hex), got ";

// The log goes to the folder named by TEMP, so pointing that at the test's own folder keeps runs
// apart and tells log() where to read.
class RunTest : public ::testing::Test {
 protected:
  RunTest() : os_(test::real_os()) { os_.set_env("TEMP", dir_.path().text()); }

  // Puts the program name in front, as a real command line has it. Counts and positions in the
  // updater's messages leave it out: the last of eight arguments is number 8.
  void set_args(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"brackmoss-updater"};
    all.insert(all.end(), args.begin(), args.end());
    os_.set_arguments(all);
  }
  std::vector<std::string> log() const { return test::read_lines(dir_.path().join(kLogFileName)); }

  test::TempDir dir_;
  test::FaultyPlatform os_;
};

TEST_F(RunTest, WrongArgumentCountFailsRightAfterStart) {
  // Seven and nine are the neighbours of the right count, and none at all is the empty command
  // line.
  for (std::size_t n : {0u, 7u, 9u}) {
    SCOPED_TRACE(n);
    set_args(std::vector<std::string>(n, "x"));
    EXPECT_EQ(run_updater(os_), 1);
    EXPECT_EQ(log(),
              (std::vector<std::string>{"[updater start]", kCountError + std::to_string(n)}));
  }
}

TEST_F(RunTest, IllFormedArgumentStopsBeforeAnythingIsVerified) {
  // Eight arguments, so the count check passes. The byte FF cannot occur in UTF-8, and the log
  // must end at that complaint even though the archive does not exist either.
  set_args({"1", "a.zip", "ab", "dir", "dir/g.exe", "1.0", "a.zip", "\xFF"});
  EXPECT_EQ(run_updater(os_), 1);
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "[updater start]",
                       "[updater failed] command line argument 8 is not valid UTF-8; refusing"}));
}

TEST_F(RunTest, WithoutALogTheRunEndsTheSame) {
  // The folder is never created, so the log cannot be opened there. The exit code must still be
  // that of the wrong argument count.
  os_.set_env("TEMP", dir_.path().join("missing").text());
  set_args({});
  EXPECT_EQ(run_updater(os_), 1);
  EXPECT_FALSE(test::file_exists(dir_.path().join("missing").join(kLogFileName)));
}

// An update stopped half-way, then "--recover install_dir" as the support
// desk would run it: the previous build is back, the record is gone, and a
// second call finds nothing to do.
TEST_F(RunTest, RecoverModeRollsBackAnInterruptedUpdateWithoutAPackage) {
  const Path stage = dir_.path().join("stage");
  const Path install = dir_.path().join("install");
  test::write_file(install.join("game.exe"), "v1");
  test::write_file(install.join("a.txt"), "old");
  test::write_file(stage.join("game.exe"), "v2");
  test::write_file(stage.join("a.txt"), "new");
  test::write_file(stage.join("b.txt"), "new");
  // A second platform takes the crash, so the recovery below runs on one that still works.
  test::FaultyPlatform stopped(test::real_os());
  stopped.skip_flushes();
  // Stopped at the first change after a.txt's copy, wherever the calls
  // before it (the record's, the other files') fall.
  const std::string copy_a = stage.join("a.txt").text();
  // The copy of a.txt is the next change and goes through; the one after it is where the platform
  // stops. Returning no error lets the copied call itself succeed.
  stopped.set_hook([&](test::Op op, const Path& path, int) -> std::optional<Error> {
    if (op == test::Op::kCopyFile && path.text() == copy_a)
      stopped.crash_at(stopped.mutations() + 2);
    return std::nullopt;
  });
  (void)install_staged_build(stopped, nullptr, stage, install).ok();
  // Guards the setup: had the install finished, or stopped before a.txt was replaced, there would
  // be nothing to roll back and the test would prove nothing.
  ASSERT_TRUE(stopped.crashed());
  ASSERT_EQ(test::read_file(install.join("a.txt")), "new");

  // The killed run's staging directory goes too; a live run's stays.
  const Path temp = dir_.path().join("temp");
  os_.set_temp_dir(temp);
  // Staging folders carry the id of their process. With 10 as this run and 12 alive, folder 11
  // belongs to nobody and may go, while 12 must stay.
  os_.set_process_id(10);
  os_.set_live_processes({10, 12});
  test::write_file(temp.join("brackmoss-update-11/patch/big.pak"), "killed run's");
  test::write_file(temp.join("brackmoss-update-12/a.txt"), "live run's");

  set_args({"--recover", install.text()});
  EXPECT_EQ(run_updater(os_), 0);
  // The record covers three files, but a.txt alone is restored: game.exe was still v1 when the
  // update stopped.
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "[updater start]", "  install_dir: " + install.text(),
                       "  recover:     rolling back an interrupted update (3 files)",
                       "  recover:     restored a.txt", "  recover:     OK", "[updater ok]"}));
  // The full listing also proves that no b.txt, backup or record is left behind.
  EXPECT_EQ(test::tree_contents(install), (std::vector<std::pair<std::string, std::string>>{
                                              {"a.txt", "old"}, {"game.exe", "v1"}}));
  EXPECT_EQ(test::tree_contents(temp), (std::vector<std::pair<std::string, std::string>>{
                                           {"brackmoss-update-12/a.txt", "live run's"}}));
  EXPECT_EQ(run_updater(os_), 0);
  EXPECT_EQ(log(),
            (std::vector<std::string>{"[updater start]", "  install_dir: " + install.text(),
                                      "  recover:     no interrupted update", "[updater ok]"}));
}

// A record that names a file outside install_dir is refused as damaged, and
// nothing is touched.
TEST_F(RunTest, RecoverModeRefusesAForgedRecord) {
  // The path climbs out of the install folder to a file that really exists, so a recovery that
  // believed it would have something to damage.
  const Path install = dir_.path().join("install");
  test::write_file(dir_.path().join("outside.txt"), "keep");
  UpdateRecord forged;
  forged.files.push_back({"../outside.txt", std::nullopt});
  // Written by the real formatter, so the file path is what the reader objects to, not the layout.
  test::write_file(install.join(".brackmoss-update"), format_update_record(forged));
  set_args({"--recover", install.text()});
  EXPECT_EQ(run_updater(os_), 1);
  EXPECT_EQ(log().back(),
            "[updater failed] recovery of an interrupted update failed: read " +
                install.join(".brackmoss-update").text() + ": line 4: bad file path; " +
                install.join(".brackmoss-update").text() +
                " and the backups are kept for the next attempt; if that keeps "
                "failing, run the updater with --set-aside " +
                install.text() + " to set them aside and then install a full package");
  EXPECT_EQ(test::read_file(dir_.path().join("outside.txt")), "keep");
}

// The support desk's way out of a record that no run can act on: the record
// and the backups go into one new folder, nothing is deleted, and the next
// run finds nothing to recover.
TEST_F(RunTest, SetAsideModeMovesADamagedRecordAndTheBackupsAside) {
  const Path install = dir_.path().join("install");
  test::write_file(install.join("game.exe"), "v2");
  test::write_file(install.join("game.exe.bmbak"), "v1");
  // The record breaks off in the middle of a word, as after a write cut short, so recovery cannot
  // read it.
  test::write_file(install.join(".brackmoss-update"), "brackmoss-update 2\nstate comm");
  set_args({"--set-aside", install.text()});
  EXPECT_EQ(run_updater(os_), 0);
  const Path folder = install.join(".brackmoss-set-aside-1");
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "[updater start]", "  install_dir: " + install.text(),
                       "  set aside:   game.exe.bmbak", "  set aside:   .brackmoss-update",
                       "  set aside:   OK (2 files in " + folder.text() + ")", "[updater ok]"}));
  // Contents are compared too: the files are moved unchanged, and game.exe stays v2 because
  // setting aside does not roll back.
  EXPECT_EQ(test::tree_contents(install),
            (std::vector<std::pair<std::string, std::string>>{
                {".brackmoss-set-aside-1/.brackmoss-update", "brackmoss-update 2\nstate comm"},
                {".brackmoss-set-aside-1/game.exe.bmbak", "v1"},
                {"game.exe", "v2"}}));
  set_args({"--recover", install.text()});
  EXPECT_EQ(run_updater(os_), 0);
  // The third line, after the start and the folder, is where the mode reports its result.
  EXPECT_EQ(log()[2], "  recover:     no interrupted update");
}

// A lock that cannot be taken for any reason but another run's ends
// --recover and --set-aside before they change anything.
TEST_F(RunTest, RecoverAndSetAsideStopAtALockFailure) {
  const Path install = dir_.path().join("install");
  test::write_file(install.join("game.exe"), "v2");
  test::write_file(install.join("game.exe.bmbak"), "v1");
  test::write_file(install.join(".brackmoss-update"), "brackmoss-update 2\nstate comm");
  const auto tree = test::tree_contents(install);
  // Persistent from the first lock on, so that the second mode in the loop meets the same failure.
  // EACCES is a denied permission, not a lock held by another run.
  os_.fail_nth(test::Op::kLockFile, 1, EACCES, /*persistent=*/true);
  for (const char* mode : {"--recover", "--set-aside"}) {
    SCOPED_TRACE(mode);
    set_args({mode, install.text()});
    EXPECT_EQ(run_updater(os_), 1);
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "[updater start]", "  install_dir: " + install.text(),
                         "[updater failed] lock " + install.join(".brackmoss-lock").text() + ": " +
                             test::injected_error(EACCES).text}));
    // Equal to the tree taken before both modes: the damaged record and the backup are still in
    // place for a later attempt.
    EXPECT_EQ(test::tree_contents(install), tree);
  }
}

}  // namespace
}  // namespace bm
