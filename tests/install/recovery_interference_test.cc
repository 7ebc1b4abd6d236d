// Recovery on a player's machine: between the crash of an update and the
// next run, the game saves over a shipped file, a file goes; a folder may lie
// on another volume; a second run may start. Recovery must still lose no
// file, and must never leave a state that every later run refuses.
#include <gtest/gtest.h>

#include "install/install_lock.h"
#include "install/interference_fixture.h"
#include "support/update_record_text.h"

namespace bm {
namespace {

using test::FaultyPlatform;
using test::Op;
using test::sealed;

// The game, started from a half-updated folder, saves its settings the
// safe way: a temporary file renamed over a shipped one. Where the update
// had not yet moved that file aside, the old one is gone for good and the
// game's file is the newest of that name: recovery keeps it and says so.
// Where the update had, the previous file comes back as for any target.
// The save may take the identity of a backup the stopped run had deleted
// (ext4 hands it out at once; in memory the fixture does), and of the same
// size: its write time still tells it from the previous file, so a finished
// update is never stuck on "does not hold the new file". (On the disk this
// fixture writes the old build moments before the save, within one tick of
// the file system's clock; an installed build's files are older than that,
// which the disk's own test shows: recovery_posix_test.cc.)
TEST_P(InterferenceTest, TheGameSavingOverAShippedFileIsKept) {
  std::vector<std::string> saves = {"saved"};
  if (volume_.memory()) saves.emplace_back("saved same");
  for (const std::string& saved : saves) {
    SCOPED_TRACE(saved);
    const auto save = [&](const UpdateRecord&) {
      test::write_file(fs_, install_.join(native("data/config.txt.tmp")), saved);
      ASSERT_TRUE(fs_.rename_replace(install_.join(native("data/config.txt.tmp")),
                                     install_.join(native("data/config.txt")))
                      .ok());
    };
    const std::string kept =
        "  recover:     kept " + native("data/config.txt") + " (its previous file was replaced)";
    sweep(save, [&](const UpdateRecord& stood, const Lines& log) {
      const Tree left = installation();
      if (stood.committed) {
        EXPECT_EQ(left, replaced(kNew, "data/config.txt", saved));
        return;
      }
      const bool was_kept = has_line(log, kept);
      EXPECT_EQ(left, replaced(kOld, "data/config.txt", was_kept ? saved : "old config"));
    });
  }
}

// The game, started from a half-updated folder, saves a file where the new
// build puts one that the old build lacks, whether or not the stopped run
// had copied it yet. Rolled back, the update's copy goes (also one cut
// short); the game's own file never does: it is kept, and the log says so.
TEST_P(InterferenceTest, TheGameSavingWhereTheUpdateAddsAFileIsKept) {
  const std::string added = native("c/new.txt");
  const auto save = [&](const UpdateRecord&) {
    ASSERT_TRUE(fs_.create_directories(install_.join("c")).ok());
    test::write_file(fs_, install_.join(added + ".tmp"), "the game's");
    ASSERT_TRUE(fs_.rename_replace(install_.join(added + ".tmp"), install_.join(added)).ok());
  };
  int kept_points = 0;
  sweep(save, [&](const UpdateRecord& stood, const Lines& log) {
    Tree expected = stood.committed ? replaced(kNew, "c/new.txt", "the game's") : kOld;
    if (!stood.committed) {
      expected.emplace_back("c/new.txt", "the game's");
      std::sort(expected.begin(), expected.end());
      EXPECT_TRUE(
          has_line(log, "  recover:     kept " + added + " (not the file the update wrote)"));
      EXPECT_FALSE(has_line(log, "  recover:     removed " + added));
      ++kept_points;
    }
    EXPECT_EQ(installation(), expected);
  });
  EXPECT_GT(kept_points, 5);
}

// A record planted by another program at any crash point: lines that name
// the player's saves as a file the update added and as a stale file of the
// previous build, each with an identity that is not the save's. Recovery
// deletes neither: it deletes only what it can prove the updater put there.
TEST_P(InterferenceTest, APlantedRecordDeletesNothingOfThePlayers) {
  const std::string save = native("saves/slot1.sav");
  const std::string other = native("saves/slot2.sav");
  const auto plant = [&](const UpdateRecord& stood) {
    test::write_file(fs_, install_.join(save), "progress");
    test::write_file(fs_, install_.join(other), "progress");
    UpdateRecord forged = stood;
    if (forged.previous_marker) {
      forged.previous_marker->push_back(other);
      forged.stale_files.emplace_back(forged.previous_marker->size() - 1,
                                      FileIndex{0, 1, FileStamp{8, 1}});
    }
    forged.files.emplace_back(save, std::nullopt);
    forged.files.back().set_written(FileStamp{8, 1});
    ASSERT_TRUE(write_update_record(fs_, install_, forged).ok());
  };
  int stale_points = 0;
  sweep(plant,
        [&](const UpdateRecord& stood, const Lines& log) {
          Tree expected = stood.committed ? kNew : kOld;
          expected.emplace_back("saves/slot1.sav", "progress");
          expected.emplace_back("saves/slot2.sav", "progress");
          std::sort(expected.begin(), expected.end());
          EXPECT_EQ(installation(), expected);
          if (stood.committed && stood.previous_marker) {
            EXPECT_TRUE(has_line(
                log, "  recover:     kept " + other + " (not the stale file the update found)"));
            ++stale_points;
          }
          if (!stood.committed) {
            EXPECT_TRUE(
                has_line(log, "  recover:     kept " + save + " (not the file the update wrote)"));
          }
        },
        {{"saves/slot1.sav", "progress"}, {"saves/slot2.sav", "progress"}});
  EXPECT_GT(stale_points, 0);
}

// A file removed before the commit point (by the player, a scanner):
// whatever of the previous build is left comes back, and no run gets stuck.
// (After the commit, a new file that has gone is a state recovery refuses;
// see the set-aside test.)
TEST_P(InterferenceTest, AFileRemovedAfterTheCrashLeavesNoRunStuck) {
  const std::string removed = native("sub/b.txt");
  sweep(
      [&](const UpdateRecord& stood) {
        if (!stood.committed) (void)fs_.delete_file(install_.join(removed)).ok();
      },
      [&](const UpdateRecord& stood, const Lines& log) {
        if (stood.committed) {
          EXPECT_EQ(installation(), kNew);
          return;
        }
        // Gone for good when it was the previous file itself; otherwise the
        // update's copy went and the previous file came back.
        Tree expected = kOld;
        if (has_line(log, "  recover:     missing " + removed + " (its previous file is gone)")) {
          expected.erase(std::remove_if(expected.begin(), expected.end(),
                                        [](const auto& f) { return f.first == "sub/b.txt"; }),
                         expected.end());
        }
        EXPECT_EQ(installation(), expected);
      });
}

// An index is unique on its volume only: a new file in a folder that leads
// to another volume may carry the index of a previous file elsewhere, and
// must still be taken for what it is.
TEST_P(InterferenceTest, AnIdentityFromAnotherFolderIsNeverTakenForAPreviousFile) {
  const Tree old_build = {{"game.exe", "v1"}, {"other/old.pak", "old"}};
  const Tree new_build = {{"data/new.pak", "new"}, {"game.exe", "v2"}, {"other/old.pak", "v2"}};
  reset(old_build, new_build);
  FaultyPlatform os(fs_);
  os.skip_flushes();
  os.set_hook([&](Op op, const Path& path, int) -> std::optional<Error> {
    if (op == Op::kRenameReplace && path.text() == install_.join(native("other/old.pak")).text()) {
      os.crash_at(os.mutations() + 2);  // moved aside, not yet copied
    }
    return std::nullopt;
  });
  (void)install(os).ok();
  ASSERT_TRUE(os.crashed());
  ASSERT_TRUE(test::file_exists(fs_, install_.join(native("data/new.pak"))));
  const std::optional<UpdateRecord> stood = record();
  ASSERT_TRUE(stood);
  FaultyPlatform two_volumes(fs_);
  const FileIndex taken =
      *std::find_if(stood->files.begin(), stood->files.end(), [](const RecordedFile& f) {
         return f.relative == native("other/old.pak");
       })->previous();
  two_volumes.set_file_id_hook([&](const Path& p) -> std::optional<FileId> {
    if (p.text() != install_.join(native("data/new.pak")).text()) return std::nullopt;
    return FileId{99, taken.high, taken.low, taken.stamp.value_or(FileStamp{})};
  });
  Status recovered = recover_interrupted_update(two_volumes, log_.get(), install_);
  ASSERT_TRUE(recovered.ok()) << recovered.error();
  EXPECT_EQ(installation(), old_build);
}

// A first installation into a folder that does not exist yet makes it; an
// install_dir that is a file fails with the apply's own text.
TEST_P(InterferenceTest, InstallDirMissingOrAFile) {
  stage({{"game.exe", "v2"}});
  const Path fresh = volume_ / "new-folder";
  ASSERT_TRUE(install_staged_build(fs_, log_.get(), stage_, fresh).ok());
  EXPECT_EQ(test::tree_contents(fs_, fresh), (Tree{{"game.exe", "v2"}}));
  EXPECT_EQ(log_.lines(), (Lines{kNoMarker, "  write:       OK (1 files)"}));

  const Path file = volume_ / "a-file";
  test::write_file(fs_, file, "x");
  // Staged anew, as every run extracts its own.
  stage({{"game.exe", "v2"}});
  test::MemoryLog log;
  Status step = install_staged_build(fs_, log.get(), stage_, file);
  ASSERT_FALSE(step.ok());
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[1].rfind("  write game.exe FAILED: ", 0), 0u) << log.lines()[1];
  EXPECT_EQ(step.error().rfind("update failed on game.exe; rolled back: ", 0), 0u) << step.error();
  EXPECT_EQ(test::read_file(fs_, file), "x");
}

// One run at a time: while one holds the installation, another changes
// nothing and says why; once it lets go the lock file is gone. The lock is
// the file in install_dir (what a run of another build of the updater
// takes), and another installation's runs go on beside it.
TEST_P(InterferenceTest, OnlyOneRunHoldsAnInstallation) {
  Result<InstallLock> first = lock_installation(fs_, install_, /*create=*/false);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first.value().held());
  Result<InstallLock> second = lock_installation(fs_, install_, /*create=*/false);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(),
            "another run of the updater is working on " + install_.text() + "; refusing");
  EXPECT_EQ(fs_.entry_kind(install_.join(".brackmoss-lock")), EntryKind::kFile);
  Result<std::unique_ptr<File>> by_name = fs_.lock_file(install_.join(".brackmoss-lock"));
  ASSERT_FALSE(by_name.ok());
  EXPECT_EQ(by_name.error_kind(), ErrorKind::kBusy);
  const Path other = volume_ / "other-installation";
  ASSERT_TRUE(fs_.create_directories(other).ok());
  Result<InstallLock> beside = lock_installation(fs_, other, /*create=*/false);
  ASSERT_TRUE(beside.ok()) << beside.error();
  EXPECT_TRUE(beside.value().held());
  first.value().release();
  EXPECT_FALSE(test::file_exists(fs_, install_.join(".brackmoss-lock")));
  Result<InstallLock> again = lock_installation(fs_, install_, /*create=*/false);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(again.value().held());
}

INSTANTIATE_TEST_SUITE_P(Volumes, InterferenceTest, ::testing::ValuesIn(test::kEveryVolume),
                         test::VolumeName());

// Records that earlier updaters wrote (version 2, and version 1, which has
// no link lines) read as they always did, their files known by index alone;
// what none of the versions writes is refused.
TEST(UpdateRecordVersionsTest, EarlierVersionsReadAsBeforeAndLinksAreVersionTwo) {
  const std::string body = "state applying\nmarker found\nstale old.dll\nfile 1:2f game.exe\n";
  Result<UpdateRecord> v2 =
      parse_update_record(sealed("brackmoss-update 2\n" + body + "file link z.txt\n"));
  ASSERT_TRUE(v2.ok()) << v2.error();
  ASSERT_EQ(v2.value().files.size(), 2u);
  EXPECT_EQ(v2.value().files[0].previous(), (FileIndex{0x1, 0x2f}));
  EXPECT_FALSE(v2.value().files[0].written());
  EXPECT_FALSE(v2.value().files[0].link());
  EXPECT_TRUE(v2.value().files[1].link());
  EXPECT_FALSE(v2.value().source);

  Result<UpdateRecord> v1 = parse_update_record(sealed("brackmoss-update 1\n" + body));
  ASSERT_TRUE(v1.ok()) << v1.error();
  ASSERT_EQ(v1.value().files.size(), 1u);
  EXPECT_EQ(v1.value().files[0].previous(), (FileIndex{0x1, 0x2f}));
  EXPECT_EQ(v1.value().previous_marker, (std::vector<std::string>{"old.dll"}));

  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } kRefused[] = {
      {"a link in version 1", sealed("brackmoss-update 1\n" + body + "file link z.txt\n"),
       "line 6: bad file identity"},
      {"a source line in version 2", sealed("brackmoss-update 2\n" + body + "source /s\n"),
       "line 6: unknown line"},
      {"version 3 without a stale file's identity", sealed("brackmoss-update 3\n" + body),
       "line 4: bad stale entry"},
      {"version 3 without sizes and times",
       sealed("brackmoss-update 3\nstate applying\nmarker none\nfile 1:2f 0:0 game.exe\n"),
       "line 4: bad file identity"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    Result<UpdateRecord> read = parse_update_record(c.bytes);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace bm
