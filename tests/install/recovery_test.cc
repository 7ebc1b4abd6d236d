#include "install/recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "install/apply.h"
#include "install/extract_and_apply.h"
#include "install/staged_build.h"
#include "install/update_record.h"
#include "support/faulty_platform.h"
#include "support/memory_platform.h"
#include "support/test_util.h"
#include "support/update_record_text.h"

namespace bm {
namespace {

using test::FaultyPlatform;
using test::Op;
using test::plus_user_files;
using test::sealed;
using Tree = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

std::string native(std::string relative) {
  std::replace(relative.begin(), relative.end(), '/', kNativeSeparator);
  return relative;
}

// --- the record's format -------------------------------------------------

UpdateRecord sample_record() {
  UpdateRecord r;
  r.previous_marker = std::vector<std::string>{"old.dll", "data\\x.pak"};
  r.source = "/tmp/brackmoss-update-42";
  r.stale_files = {{0, FileIndex{0x2, 0x3, FileStamp{4, 5}}}};
  r.files = {{"game.exe", FileIndex{0x1, 0xabcdef0123, FileStamp{512, -3}}},
             {native("new/line\nname%.txt"), std::nullopt}};
  r.files[0].set_written(FileStamp{0, 0});
  r.files[1].set_written(FileStamp{0x1234567890, 1'700'000'000'123'456'789});
  return r;
}

TEST(UpdateRecordTest, ReadsBackWhatItWrites) {
  for (bool committed : {false, true}) {
    UpdateRecord written = sample_record();
    written.committed = committed;
    Result<UpdateRecord> read = parse_update_record(format_update_record(written));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value().committed, committed);
    EXPECT_EQ(read.value().previous_marker, written.previous_marker);
    ASSERT_EQ(read.value().files.size(), 2u);
    EXPECT_EQ(read.value().files[0].relative, "game.exe");
    EXPECT_EQ(read.value().files[0].previous(), written.files[0].previous());
    EXPECT_EQ(read.value().files[1].relative, written.files[1].relative);
    EXPECT_FALSE(read.value().files[1].previous());
    EXPECT_EQ(read.value().source, written.source);
    EXPECT_EQ(read.value().stale_files, written.stale_files);
    for (std::size_t i = 0; i < 2; ++i)
      EXPECT_EQ(read.value().files[i].written(), written.files[i].written());
  }
  UpdateRecord legacy;
  Result<UpdateRecord> read = parse_update_record(format_update_record(legacy));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_FALSE(read.value().previous_marker);
}

// A record of many files is written in pieces: what lands on disk is the
// whole text, its checksum taken over every piece.
TEST(UpdateRecordTest, ALongRecordIsWrittenWholeAndReadsBack) {
  UpdateRecord written;
  written.previous_marker = std::vector<std::string>();
  for (std::uint64_t i = 0; i < 3000; ++i) {
    const std::string name = "data/" + std::string(40, 'n') + std::to_string(i) + ".pak";
    written.previous_marker->push_back(native(name));
    written.files.push_back(
        {native(name),
         i % 3 == 0 ? std::nullopt : std::optional<FileIndex>({i, i * 7, FileStamp{i, 0}})});
    written.files.back().set_written(FileStamp{i * 3, static_cast<std::int64_t>(i)});
  }
  ASSERT_GT(format_update_record(written).size(), 200'000u);
  test::TempDir dir;
  ASSERT_TRUE(write_update_record(test::real_os(), dir.path(), written).ok());
  EXPECT_EQ(test::read_file(dir / ".brackmoss-update"), format_update_record(written));
  Result<std::optional<UpdateRecord>> read = read_update_record(test::real_os(), dir.path());
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_TRUE(read.value());
  EXPECT_EQ(read.value()->previous_marker, written.previous_marker);
  ASSERT_EQ(read.value()->files.size(), written.files.size());
  for (std::size_t i = 0; i < written.files.size(); ++i) {
    EXPECT_EQ(read.value()->files[i].relative, written.files[i].relative);
    EXPECT_EQ(read.value()->files[i].previous(), written.files[i].previous());
    EXPECT_EQ(read.value()->files[i].written(), written.files[i].written());
  }
}

// A record that is not whole, or that names a path outside install_dir, is
// never acted on: recovery would otherwise move or delete the wrong files.
TEST(UpdateRecordTest, AnythingButAWholeRecordOfThisVersionIsRefused) {
  const std::string good = format_update_record(sample_record());
  std::string changed = good;
  changed[changed.find("game.exe")] = 'G';
  const std::string head = "brackmoss-update 2\nstate applying\nmarker none\n";
  const std::string head3 = "brackmoss-update 3\nstate applying\nmarker none\n";
  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } kCases[] = {
      {"empty", "", "the record is incomplete"},
      {"cut short", good.substr(0, good.size() / 2), "the record is incomplete"},
      {"no final line feed", good.substr(0, good.size() - 1), "the record is incomplete"},
      {"one byte changed", changed, "the record's checksum does not match"},
      {"no marker line", sealed("brackmoss-update 1\nstate applying\n"),
       "the record is incomplete"},
      {"other version", sealed("brackmoss-update 4\nstate applying\nmarker none\n"),
       "line 1: not a record of this version"},
      {"unknown state", sealed("brackmoss-update 1\nstate done\nmarker none\n"),
       "line 2: unknown state"},
      {"climbs out", sealed(head + "file - ..\\evil.dll\n"), "line 4: bad file path"},
      {"drive", sealed(head + "file - C:\\evil.dll\n"), "line 4: bad file path"},
      {"rooted", sealed(head + "file - /etc/passwd\n"), "line 4: bad file path"},
      {"escaped NUL", sealed(head + "file - a%00b\n"), "line 4: bad file path"},
      {"broken escape", sealed(head + "file - a%2\n"), "line 4: bad file path"},
      {"stale without marker", sealed(head + "stale old.dll\n"), "line 4: bad stale entry"},
      {"identity without colon", sealed(head + "file 12 a.txt\n"), "line 4: bad file identity"},
      {"unknown line", sealed(head + "delete a.txt\n"), "line 4: unknown line"},
      // A hand-written record must not reach the updater's own files: the
      // lock it holds, the record itself, what --set-aside keeps safe.
      {"the lock", sealed(head3 + "file - 0:0 .Brackmoss-Lock\n"),
       "line 4: names a file the updater keeps for itself"},
      {"the record", sealed(head3 + "file 1:2:3:4 0:0 .brackmoss-update\n"),
       "line 4: names a file the updater keeps for itself"},
      {"the new record", sealed(head3 + "file - 0:0 .BRACKMOSS-UPDATE.NEW\n"),
       "line 4: names a file the updater keeps for itself"},
      {"a set-aside folder", sealed(head3 + "file - 0:0 .brackmoss-set-aside-2\\a.txt.bmbak\n"),
       "line 4: names a file the updater keeps for itself"},
      {"the lock as stale",
       sealed("brackmoss-update 3\nstate committed\nmarker found\nstale - .brackmoss-lock\n"),
       "line 4: names a file the updater keeps for itself"},
      {"a version 2 record naming the lock", sealed(head + "file - .brackmoss-lock\n"),
       "line 4: names a file the updater keeps for itself"},
      {"written stamp missing", sealed(head3 + "file - a.txt\n"), "line 4: bad file identity"},
      {"two sources", sealed(head3 + "source /a\nsource /b\n"), "line 5: bad source"},
      {"empty source", sealed(head3 + "source \n"), "line 4: bad source"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<UpdateRecord> read = parse_update_record(c.bytes);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), c.error);
  }
  EXPECT_TRUE(parse_update_record(sealed(head + "file - a.txt\n")).ok());
  EXPECT_TRUE(parse_update_record(sealed(head3 + "file - 0:0 sub/.brackmoss-lock\n")).ok());
}

// --- the crash sweep -----------------------------------------------------

// One update from an old build to a new one, each with its marker, beside a
// file of the player's that neither build knows.
struct Builds {
  const char* name;
  Tree old_build;
  Tree new_build;
};

const char kMarkerHeader[] = "brackmoss-install 1\n";

Tree with_marker(Tree files) {
  std::string marker = kMarkerHeader;
  for (const auto& f : files) marker += f.first + "\n";
  files.emplace_back(".brackmoss-install", marker);
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<Builds> sweep_builds() {
  return {
      {"replace add drop",
       with_marker(
           {{"game.exe", "v1"}, {"a.txt", "old a"}, {"sub/b.txt", "old b"}, {"old.dll", "old"}}),
       with_marker(
           {{"game.exe", "v2"}, {"a.txt", "new a"}, {"sub/b.txt", "new b"}, {"c/new.txt", "new"}})},
      // The new build ships a name its own backups use: a.txt's previous
      // file moves on to a.txt.bmbak.bmbak while the shipped a.txt.bmbak
      // takes its place.
      {"ships a backup name", with_marker({{"game.exe", "v1"}, {"a.txt", "old a"}}),
       with_marker({{"game.exe", "v2"}, {"a.txt", "new a"}, {"a.txt.bmbak", "shipped"}})},
  };
}

class CrashSweepTest : public ::testing::Test {
 protected:
  explicit CrashSweepTest(test::Volume volume = test::Volume::kDisk) : volume_(volume) {}
  void SetUp() override { ASSERT_TRUE(fs_.create_directories(stage_).ok()); }
  void reset(const Builds& b) {
    (void)fs_.remove_tree(install_).ok();
    (void)fs_.remove_tree(stage_).ok();
    ASSERT_TRUE(fs_.create_directories(install_).ok());
    for (const auto& [name, content] : plus_user_files(b.old_build)) {
      test::write_file(fs_, install_.join(native(name)), content);
    }
    stage(b);
  }
  // The new build in the staging directory, as every run extracts its own.
  void stage(const Builds& b) {
    for (const auto& [name, content] : b.new_build) {
      test::write_file(fs_, stage_.join(native(name)), content);
    }
  }
  // What the run does once the game has let go of its files.
  Status update(Platform& os, Log* log) {
    Status recovered = recover_interrupted_update(os, log, install_);
    if (!recovered.ok()) return recovered;
    return install_staged_build(os, log, stage_, install_);
  }
  Tree installation() { return test::tree_contents(fs_, install_); }
  Path last_source(const Builds& b) {
    Result<std::vector<std::string>> staged = list_staged_build(fs_, stage_);
    EXPECT_TRUE(staged.ok());
    (void)b;
    return stage_.join(staged.value().back());
  }

  test::TestVolume volume_;
  Platform& fs_ = volume_.os();
  Path stage_ = volume_ / "stage";
  Path install_ = volume_ / "install";
};

// The sweeps, on the disk and in memory under both targets' rules.
using EveryVolumeCrashSweepTest = test::OnEveryVolume<CrashSweepTest>;
INSTANTIATE_TEST_SUITE_P(Volumes, EveryVolumeCrashSweepTest,
                         ::testing::ValuesIn(test::kEveryVolume), test::VolumeName());

// The run stopped at every change it makes in turn (the apply loop, the
// commit, the deletion of backups and stale files), then the next run: one
// that succeeds ends as the new build with nothing left over; one that fails
// late ends exactly as the build the stopped run left standing, which is the
// old one before the commit point and the new one after it. Never a mix.
TEST_P(EveryVolumeCrashSweepTest, EveryCrashPointEndsInOneWholeBuild) {
  for (const Builds& b : sweep_builds()) {
    SCOPED_TRACE(b.name);
    const Tree old_tree = plus_user_files(b.old_build);
    const Tree new_tree = plus_user_files(b.new_build);
    int positions = 0;
    int committed = 0;
    for (int n = 1;; ++n) {
      SCOPED_TRACE("crash at change " + std::to_string(n));
      bool crashed = false;
      for (bool next_fails : {false, true}) {
        SCOPED_TRACE(next_fails ? "next run fails late" : "next run succeeds");
        reset(b);
        FaultyPlatform stopped(fs_);
        stopped.crash_at(n);
        stopped.skip_flushes();
        (void)update(stopped, nullptr).ok();
        crashed = stopped.crashed();
        if (!crashed) break;

        // The build that stands after the crash, as the next run sees it.
        Result<std::optional<UpdateRecord>> record = read_update_record(fs_, install_);
        ASSERT_TRUE(record.ok()) << record.error();
        bool new_stands = record.value() && record.value()->committed;
        if (!record.value()) {
          // No record: stopped before it was in place, or after it went.
          const Tree left = installation();
          ASSERT_TRUE(left == old_tree || left == new_tree);
          new_stands = left == new_tree;
        }
        if (!next_fails) committed += new_stands ? 1 : 0;

        stage(b);
        FaultyPlatform next(fs_);
        next.skip_flushes();
        if (next_fails) {
          next.fail_path(Op::kCopyFile, last_source(b).text(), /*code=*/28);
        }
        test::MemoryLog log;
        Status outcome = update(next, log.get());
        ASSERT_EQ(outcome.ok(), !next_fails) << (outcome.ok() ? "" : outcome.error());
        EXPECT_EQ(installation(), next_fails && !new_stands ? old_tree : new_tree);
        if (record.value()) {
          EXPECT_EQ(log.lines().front(), std::string("  recover:     ") +
                                             (new_stands ? "finishing" : "rolling back") +
                                             " an interrupted update (" +
                                             std::to_string(b.new_build.size()) + " files)");
        }
      }
      if (!crashed) break;
      ++positions;
    }
    // Every change of the run was a crash point, on both sides of the commit.
    EXPECT_GT(positions, 3 * static_cast<int>(b.new_build.size()));
    EXPECT_GT(committed, 0);
    EXPECT_LT(committed, positions);
  }
}

// A stopped recovery is itself recoverable: stopped at any of its own
// changes, the next attempt still ends as the old build.
TEST_P(EveryVolumeCrashSweepTest, RecoveryStoppedAtAnyChangeCanBeRepeated) {
  const Builds b = sweep_builds().front();
  const Tree old_tree = plus_user_files(b.old_build);
  int positions = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("recovery stopped at change " + std::to_string(n));
    reset(b);
    FaultyPlatform update_stopped(fs_);
    update_stopped.skip_flushes();
    update_stopped.crash_at(12);  // inside the apply loop, several files in
    (void)update(update_stopped, nullptr).ok();
    ASSERT_TRUE(update_stopped.crashed());
    FaultyPlatform recovery_stopped(fs_);
    recovery_stopped.crash_at(n);
    (void)recover_interrupted_update(recovery_stopped, nullptr, install_).ok();
    if (!recovery_stopped.crashed()) break;
    ++positions;
    Status again = recover_interrupted_update(fs_, nullptr, install_);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(installation(), old_tree);
  }
  EXPECT_GT(positions, 3);
}

class RecoveryTest : public CrashSweepTest {
 protected:
  // The first build's update, stopped at change n.
  void stop_update_at(int n) {
    reset(sweep_builds().front());
    FaultyPlatform os(test::real_os());
    os.skip_flushes();
    os.crash_at(n);
    (void)update(os, nullptr).ok();
    ASSERT_TRUE(os.crashed());
  }
  std::string target(const std::string& relative) { return install_.join(native(relative)).text(); }
  std::string kept_text() {
    return "; " + target(".brackmoss-update") +
           " and the backups are kept for the next attempt; if that keeps failing, run the "
           "updater with --set-aside " +
           install_.text() + " to set them aside and then install a full package";
  }
  test::MemoryLog log_;
};

TEST_F(RecoveryTest, WithoutARecordNothingHappens) {
  reset(sweep_builds().front());
  FaultyPlatform os(test::real_os());
  ASSERT_TRUE(recover_interrupted_update(os, log_.get(), install_).ok());
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_EQ(os.mutations(), 0);
}

// Stopped after the copy of c/new.txt and the move of a.txt: new files go
// first, then the previous ones come back, and the log says which.
TEST_F(RecoveryTest, RollbackLogsWhatItDid) {
  // 3 changes put the record in place; .brackmoss-install takes 3 and
  // c/new.txt 2 (no file to move aside), then a.txt is moved aside.
  stop_update_at(3 + 3 + 2 + 2 + 1);
  ASSERT_TRUE(recover_interrupted_update(test::real_os(), log_.get(), install_).ok());
  EXPECT_EQ(log_.lines(),
            (Lines{"  recover:     rolling back an interrupted update (5 files)",
                   "  recover:     removed " + native("c/new.txt"), "  recover:     restored a.txt",
                   "  recover:     restored .brackmoss-install", "  recover:     OK"}));
  EXPECT_EQ(installation(), plus_user_files(sweep_builds().front().old_build));
}

// Once the staged build is gone (a restart, a cleaned TEMP), a whole copy is
// still known by the staged file's size and write time, which the copy
// keeps; a copy cut short can no longer be told from a file of the game's
// and stays, named in the log.
TEST_F(RecoveryTest, WithoutTheStagedBuildACopyIsKnownByItsSizeAndWriteTime) {
  const Tree old_tree = plus_user_files(sweep_builds().front().old_build);
  const struct {
    const char* name;
    // The change the update stops at: the record takes 3, .brackmoss-install
    // and a.txt 3 each, c/ 1, then comes the copy of c/new.txt (11), and
    // the change after it (12).
    int stop;
    const char* line;
    std::optional<std::string> left;
  } kCases[] = {
      {"copied whole", 12, "  recover:     removed ", std::nullopt},
      {"cut short", 11, "  recover:     kept ", "n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    stop_update_at(c.stop);
    ASSERT_TRUE(test::real_os().remove_tree(stage_).ok());
    test::MemoryLog log;
    ASSERT_TRUE(recover_interrupted_update(test::real_os(), log.get(), install_).ok());
    Tree expected = old_tree;
    if (c.left) expected.emplace_back("c/new.txt", *c.left);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(installation(), expected);
    const std::string suffix = c.left ? " (not the file the update wrote)" : "";
    EXPECT_EQ(log.lines().at(1), c.line + native("c/new.txt") + suffix);
  }
}

// A previous file that cannot be put back keeps the record and every backup
// where they are; the next attempt finishes the job.
TEST_F(RecoveryTest, RecoveryThatCannotFinishKeepsRecordAndBackups) {
  stop_update_at(3 + 3 + 2 + 2 + 1);
  FaultyPlatform os(test::real_os());
  os.fail_path(Op::kRenameReplace, target("a.txt") + ".bmbak", /*code=*/32);
  Status first = recover_interrupted_update(os, log_.get(), install_);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "recovery of an interrupted update failed: restore " + target("a.txt") +
                               ": " + test::injected_error(32).text + kept_text());
  EXPECT_TRUE(test::file_exists(install_.join(".brackmoss-update")));
  EXPECT_EQ(test::read_file(install_.join("a.txt.bmbak")), "old a");
  ASSERT_TRUE(recover_interrupted_update(test::real_os(), nullptr, install_).ok());
  EXPECT_EQ(installation(), plus_user_files(sweep_builds().front().old_build));
}

// After the commit point, a target that does not hold a file of the new build
// (gone, or its previous file put back by hand, which makes a mix of two
// builds) is no state to finish: the run fails, and nothing goes, neither a
// backup nor a stale file of the previous build.
TEST_F(RecoveryTest, ACommittedUpdateThatIsNotWholeIsNeverFinished) {
  const struct {
    const char* name;
    std::function<void()> change;
    std::optional<std::string> backup;  // what game.exe's backup must still hold
  } kCases[] = {
      {"a new file gone",
       [&] { ASSERT_TRUE(test::real_os().delete_file(install_.join("game.exe")).ok()); }, "v1"},
      {"a previous file put back",
       [&] {
         ASSERT_TRUE(test::real_os()
                         .rename_replace(install_.join("game.exe.bmbak"), install_.join("game.exe"))
                         .ok());
       },
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    reset(sweep_builds().front());
    FaultyPlatform os(test::real_os());
    os.skip_flushes();
    // Stop right after the commit: the first backup delete is the next change.
    os.set_hook([&](Op op, const Path& path, int) -> std::optional<Error> {
      if (op == Op::kDeleteFile && path.text().rfind(install_.text(), 0) == 0) {
        os.crash_at(os.mutations() + 1);
      }
      return std::nullopt;
    });
    (void)update(os, nullptr).ok();
    ASSERT_TRUE(os.crashed());
    c.change();
    const Tree before = installation();
    test::MemoryLog log;
    Status recovered = recover_interrupted_update(test::real_os(), log.get(), install_);
    ASSERT_FALSE(recovered.ok());
    EXPECT_EQ(recovered.error(), "recovery of an interrupted update failed: " + target("game.exe") +
                                     " does not hold the new file" + kept_text());
    EXPECT_EQ(installation(), before);
    if (c.backup) {
      EXPECT_EQ(test::read_file(install_.join("game.exe.bmbak")), *c.backup);
    }
    EXPECT_EQ(test::read_file(install_.join("old.dll")), "old");
    EXPECT_TRUE(test::file_exists(install_.join(".brackmoss-update")));
    EXPECT_EQ(log.lines(), (Lines{"  recover:     finishing an interrupted update (5 files)"}));
  }
}

// Records written by hand, with a correct checksum: one naming the lock the
// run holds is refused as damaged; one of an earlier version, which proves
// nothing of what its update wrote or found, deletes none of the player's
// files, whether it claims to roll back or to finish.
TEST_F(RecoveryTest, APlantedRecordDeletesOnlyWhatItCanProve) {
  const std::string head = "state applying\nmarker none\n";
  const struct {
    const char* name;
    std::string record;
    std::optional<std::string> error;
  } kCases[] = {
      {"the lock", sealed("brackmoss-update 3\n" + head + "file - 0:0 .brackmoss-lock\n"),
       "line 4: names a file the updater keeps for itself"},
      {"a set-aside folder",
       sealed("brackmoss-update 3\nstate committed\nmarker found\nstale - " +
              native(".brackmoss-set-aside-1/game.exe.bmbak") + "\n"),
       "line 4: names a file the updater keeps for itself"},
      {"version 2, rolling back", sealed("brackmoss-update 2\n" + head + "file - user.cfg\n"),
       std::nullopt},
      {"version 2, finishing",
       sealed("brackmoss-update 2\nstate committed\nmarker found\nstale user.cfg\nfile - "
              "game.exe\n"),
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    reset(sweep_builds().front());
    test::write_file(install_.join(".brackmoss-lock"), "");
    test::write_file(install_.join(native(".brackmoss-set-aside-1/game.exe.bmbak")), "v0");
    const Tree before = installation();
    test::write_file(install_.join(".brackmoss-update"), c.record);
    Status recovered = recover_interrupted_update(test::real_os(), log_.get(), install_);
    if (c.error) {
      ASSERT_FALSE(recovered.ok());
      EXPECT_EQ(recovered.error(), "recovery of an interrupted update failed: read " +
                                       target(".brackmoss-update") + ": " + *c.error + kept_text());
      EXPECT_TRUE(test::file_exists(install_.join(".brackmoss-update")));
      (void)test::real_os().delete_file(install_.join(".brackmoss-update")).ok();
    } else {
      ASSERT_TRUE(recovered.ok()) << recovered.error();
    }
    EXPECT_EQ(installation(), before);
  }
}

TEST_F(RecoveryTest, DamagedRecordChangesNothing) {
  stop_update_at(3 + 3 + 2 + 2 + 1);
  const Path record = install_.join(".brackmoss-update");
  std::string bytes = test::read_file(record);
  bytes[bytes.find("state")] = 'S';
  test::write_file(record, bytes);
  const Tree before = installation();
  Status recovered = recover_interrupted_update(test::real_os(), log_.get(), install_);
  ASSERT_FALSE(recovered.ok());
  EXPECT_EQ(recovered.error(), "recovery of an interrupted update failed: read " + record.text() +
                                   ": the record's checksum does not match" + kept_text());
  EXPECT_EQ(installation(), before);
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
}  // namespace bm
