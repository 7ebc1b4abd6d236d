/*
 * Checks how sizes are rounded and worded, how the needs of the staging directory and of the
 * installation are held against the volumes they lie on, and at what point the extraction asks.
 * Two tests pass needs made up by hand to the check over an in-memory platform. The last one works
 * on a real archive on disk and fakes only the free space, so there the need comes from the
 * archive's entries. Error texts are compared whole, so new wording in the check has to be
 * followed here.
 */
#include "staging/space_check.h"

#include <gtest/gtest.h>

#include "staging/extract.h"
#include "support/faulty_platform.h"
#include "support/memory_platform.h"
#include "support/test_util.h"
#include "verify/digest.h"
#include "zip/zip_builder.h"

namespace bm {
namespace {

using Lines = std::vector<std::string>;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// Added once for a volume, not once for a need: needs of 100 and 300 MiB come to 401 MiB on one
// volume, but to 101 and 301 MiB on two.
constexpr std::uint64_t kSpare = kMiB;  // what the check adds for the record and the log

TEST(SpaceCheckTest, SizesReadAsAPlayerReadsThem) {
  // The unit follows from the byte count before rounding: 10 MiB less one byte is still counted in
  // KiB, so rounding up gives 10240 KiB and not 10 MiB.
  const struct {
    std::uint64_t bytes;
    // True rounds up, as the messages do for a need; false rounds down, as they do for free space.
    // A volume one byte short of 401 MiB thus reads as 401 MiB needed and 400 MiB free, not as two
    // equal numbers.
    bool up;
    const char* text;
  } kCases[] = {
      {0, true, "0 bytes"},
      {10239, true, "10239 bytes"},
      {10240, true, "10 KiB"},
      {10241, true, "11 KiB"},
      {10241, false, "10 KiB"},
      {10 * kMiB - 1, true, "10240 KiB"},
      {10 * kMiB, false, "10 MiB"},
      {2292 * kMiB + 1, true, "2293 MiB"},
      {2292 * kMiB + 1, false, "2292 MiB"},
  };
  for (const auto& c : kCases) EXPECT_EQ(size_text(c.bytes, c.up), c.text) << c.bytes;
  // Sizes on disk go up to whole clusters of 4096 bytes: 4097 bytes take two, an empty file none.
  EXPECT_EQ(stored_size(0), 0u);
  EXPECT_EQ(stored_size(1), 4096u);
  EXPECT_EQ(stored_size(4096), 4096u);
  EXPECT_EQ(stored_size(4097), 8192u);
}

// The need against each volume's free space, both needs against one when
// one volume holds both, before anything is written.
TEST(SpaceCheckTest, EachVolumeMustHoldWhatTheUpdateWritesThere) {
  const Path staging("/temp/brackmoss-update-7");
  const Path install("/games/brackmoss");
  const std::string for_staging = "the staging directory " + staging.text();
  const std::string for_install = "the new files in " + install.text();
  // The staging directory's need comes first, the installation's second; as they differ, a check
  // that mixed them up would report other numbers.
  const SpaceNeed need{100 * kMiB, 300 * kMiB};
  const struct {
    const char* name;
    // Free space: the staging directory's volume, install_dir's; one volume
    // "C:\" for both when they are equal and `one_volume`.
    std::uint64_t staging_free;
    // Not used when `one_volume` is set; those cases leave it 0.
    std::uint64_t install_free;
    bool one_volume;
    std::string error;  // empty: room enough
  } kCases[] = {
      {"one volume, room for both", 400 * kMiB + kSpare, 0, true, ""},
      {"one volume, room for each alone but not for both", 400 * kMiB + kSpare - 1, 0, true,
       "not enough space on volume C:\\: the update needs 401 MiB there (" + for_staging + " and " +
           for_install + "), 400 MiB free; nothing was changed"},
      {"two volumes, room on both", 100 * kMiB + kSpare, 300 * kMiB + kSpare, false, ""},
      {"two volumes, the staging one full", 50 * kMiB, 10000 * kMiB, false,
       "not enough space on volume T:\\: the update needs 101 MiB there (" + for_staging +
           "), 50 MiB free; nothing was changed"},
      {"two volumes, the installation's full", 10000 * kMiB, 300 * kMiB, false,
       "not enough space on volume G:\\: the update needs 301 MiB there (" + for_install +
           "), 300 MiB free; nothing was changed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::MemoryPlatform os(test::MemoryPlatform::Rules::kWindows);
    ASSERT_TRUE(os.create_directories(staging).ok());
    ASSERT_TRUE(os.create_directories(install).ok());
    // A volume set on the root holds both directories, so their needs are added up; set on /temp
    // and /games, each directory is judged by its own volume.
    if (c.one_volume) {
      os.set_volume(Path("/"), "C:\\", c.staging_free);
    } else {
      os.set_volume(Path("/temp"), "T:\\", c.staging_free);
      os.set_volume(Path("/games"), "G:\\", c.install_free);
    }
    test::MemoryLog log;
    Status room = check_free_space(os, log.get(), need, staging, install);
    EXPECT_EQ(room.ok() ? "" : room.error(), c.error);
    // A refusal travels in the returned status alone; nothing about it goes to the log.
    EXPECT_EQ(log.lines(), Lines{});
  }
}

// An installation not made yet is judged by the folder it will be made in;
// a volume whose space cannot be read is not judged, and the log says so.
TEST(SpaceCheckTest, AMissingFolderOrAnUnreadableVolume) {
  test::MemoryPlatform memory(test::MemoryPlatform::Rules::kPosix);
  const Path staging("/tmp/stg");
  ASSERT_TRUE(memory.create_directories(staging).ok());
  ASSERT_TRUE(memory.create_directories(Path("/home/ann")).ok());
  memory.set_volume(Path("/home"), "/home", 10 * kMiB);
  const SpaceNeed need{kMiB, 20 * kMiB};
  Status room = check_free_space(memory, nullptr, need, staging, Path("/home/ann/games/new"));
  ASSERT_FALSE(room.ok());
  EXPECT_EQ(room.error(),
            "not enough space on volume /home: the update needs 21 MiB there (the new files in "
            "/home/ann/games/new), 10 MiB free; nothing was changed");

  test::FaultyPlatform faulty(memory);
  // The first volume asked about is the staging directory's, as the log line below shows. The
  // installation needs 0 bytes here, so the 10 MiB free on /home cannot cause a refusal either.
  faulty.fail_nth(test::Op::kVolumeSpace, 1, 5);
  test::MemoryLog log;
  EXPECT_TRUE(check_free_space(faulty, log.get(), SpaceNeed{kMiB, 0}, staging, Path("/home")).ok());
  EXPECT_EQ(log.lines(), (Lines{"  space check non-fatal /tmp/stg: " + os_error_text(5)}));
}

// The extraction asks before its first write, from the archive's central
// directory: a refusal leaves the staging directory empty and is no
// extraction fault.
TEST(SpaceCheckTest, TheExtractionRefusesBeforeItWritesAnything) {
  test::TempDir tmp;
  const Path archive_path = tmp / "update.zip";
  const Path staging = tmp / "stg";
  const Path install = tmp / "install";
  // 3 files of 5000 bytes, 2 clusters each, and a folder, which holds none.
  test::write_file(archive_path, test::make_zip({{"Brackmoss/a.bin", std::string(5000, 'a')},
                                                 {"Brackmoss/sub/", ""},
                                                 {"Brackmoss/sub/b.bin", std::string(5000, 'b')},
                                                 {"Brackmoss/c.bin", std::string(5000, 'c')}})
                                     .bytes);
  ASSERT_TRUE(test::real_os().create_directories(staging).ok());
  ASSERT_TRUE(test::real_os().create_directories(install).ok());
  const std::uint64_t files = 3 * 8192;
  Result<VolumeSpace> real = test::real_os().volume_space(staging);
  ASSERT_TRUE(real.ok()) << real.error();
  // The files count twice, once staged and once as new files of the installation: 2 * 24576 +
  // 1048576 bytes are exactly 1072 KiB. One byte less must be refused, and rounds down to the 1071
  // KiB of the message.
  for (const std::uint64_t free : {2 * files + kSpare, 2 * files + kSpare - 1}) {
    SCOPED_TRACE(free);
    // The first round fills the directory, and the second one expects to find it empty at its end.
    ASSERT_TRUE(test::real_os().remove_tree(staging).ok());
    ASSERT_TRUE(test::real_os().create_directories(staging).ok());
    test::FaultyPlatform os(test::real_os());
    // The disk's own volume (one for both here), with this much free.
    os.set_volume_space_hook([&](const Path&) -> std::optional<VolumeSpace> {
      return VolumeSpace{real.value().name, real.value().id, free};
    });
    Result<std::string> sha256 = archive_sha256_hex(os, archive_path);
    ASSERT_TRUE(sha256.ok());
    Result<VerifiedArchive> archive =
        open_verified_archive(os, nullptr, archive_path, sha256.value());
    ASSERT_TRUE(archive.ok()) << archive.error();
    test::MemoryLog log;
    Status extracted = extract_verified_archive(os, log.get(), archive.value(), staging, install);
    if (free >= 2 * files + kSpare) {
      ASSERT_TRUE(extracted.ok()) << extracted.error();
      EXPECT_EQ(test::read_file(staging.join("Brackmoss/sub/b.bin")), std::string(5000, 'b'));
      continue;
    }
    ASSERT_FALSE(extracted.ok());
    EXPECT_EQ(extracted.error(), "not enough space on volume " + real.value().name +
                                     ": the update needs 1072 KiB there (the staging directory " +
                                     staging.text() + " and the new files in " + install.text() +
                                     "), 1071 KiB free; nothing was changed");
    EXPECT_EQ(test::tree_contents(staging), (std::vector<std::pair<std::string, std::string>>{}));
    EXPECT_EQ(log.lines(), Lines{});
  }
}

}  // namespace
}  // namespace bm
