/*
 * Checks the permission bits that extraction gives to files on POSIX systems, and that an
 * unprivileged process can install the result. Both tests build a zip whose entries record chosen
 * Unix modes, extract it under a umask of 022 and compare what stat reports with the expected
 * mode.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "install/extract_and_apply.h"
#include "staging/extract.h"
#include "support/test_util.h"
#include "support/unprivileged_posix.h"
#include "zip/zip_builder.h"

namespace bm::test {
namespace {

// A file takes the rwx bits its entry recorded on a Unix host, never set-id
// or sticky bits, and 0666 otherwise; its owner can always read and write it;
// the umask applies to all.
TEST(ExtractPosix, FileModes) {
  TempDir tmp;
  // The umask belongs to the whole process and the expected modes depend on it, so it is fixed for
  // the extraction and then put back.
  const mode_t old_umask = ::umask(022);
  const std::vector<ZipEntrySpec> entries = {
      ZipEntrySpec("game.bin", "x").with_unix_mode(0100755),
      ZipEntrySpec("secret.cfg", "x").with_unix_mode(0100600),
      ZipEntrySpec("setuid", "x").with_unix_mode(0106777),
      ZipEntrySpec("from-fat.txt", "x"),
      ZipEntrySpec("none.dat", "x").with_unix_mode(0100000),
      ZipEntrySpec("write-only.dat", "x").with_unix_mode(0100200),
      ZipEntrySpec("execute-only", "x").with_unix_mode(0100111),
      ZipEntrySpec("read-only.txt", "x").with_unix_mode(0100444),
  };
  write_file(tmp / "a.zip", make_zip(entries).bytes);
  ASSERT_TRUE(real_os().create_directories(tmp / "stg").ok());
  Status s = extract_archive(real_os(), nullptr, tmp / "a.zip", tmp / "stg");
  ::umask(old_umask);
  ASSERT_TRUE(s.ok()) << s.error();
  // Under umask 022, 0666 becomes 0644. Mode 0111 gains owner read and write to give 0711, and
  // 06777 loses its set-id bits and then becomes 0755.
  const struct {
    const char* name;
    mode_t mode;
  } kExpected[] = {{"game.bin", 0755},     {"secret.cfg", 0600},   {"setuid", 0755},
                   {"from-fat.txt", 0644}, {"none.dat", 0600},     {"write-only.dat", 0600},
                   {"execute-only", 0711}, {"read-only.txt", 0644}};
  for (const auto& e : kExpected) {
    SCOPED_TRACE(e.name);
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "stg").join(e.name).text().c_str(), &st), 0);
    // The mask 07777 keeps set-id and sticky bits in the comparison, so one that survived
    // extraction would show.
    EXPECT_EQ(st.st_mode & 07777, e.mode);
  }
}

// Entries recorded with mode 000 or write-only must not block the update: an
// unprivileged updater reads each staged file to install it.
TEST(ExtractPosix, UnreadableEntryModesStillInstall) {
  TempDir tmp;
  const std::vector<ZipEntrySpec> entries = {
      ZipEntrySpec("secret.dat", "s").with_unix_mode(0100000),
      ZipEntrySpec("log.dat", "l").with_unix_mode(0100200),
      ZipEntrySpec("game.bin", "g").with_unix_mode(0100711),
  };
  const Path archive = tmp / "a.zip";
  const Path install = tmp / "install";
  write_file(archive, make_zip(entries).bytes);
  write_file(install.join("secret.dat"), "old");
  // The unprivileged process creates the staging directory under tmp and replaces a file in
  // install, so these paths must belong to it.
  for (const Path& p : {tmp.path(), archive, install, install.join("secret.dat")}) {
    ASSERT_TRUE(give_to_nobody(p)) << p.text();
  }
  // Each step returns its own number on failure, so the status tells which one went wrong.
  const int status = run_unprivileged([&] {
    ::umask(022);
    const Path stage = tmp / "stg";
    if (!real_os().create_directories(stage).ok()) return 1;
    if (!extract_archive(real_os(), nullptr, archive, stage).ok()) return 2;
    if (!install_staged_build(real_os(), nullptr, stage, install).ok()) return 3;
    return real_os().remove_tree(stage).ok() ? 0 : 4;
  });
  ASSERT_EQ(status, 0);
  // secret.dat held "old" before, so this shows a replaced file as well as new ones.
  EXPECT_EQ(tree_contents(install), (std::vector<std::pair<std::string, std::string>>{
                                        {"game.bin", "g"}, {"log.dat", "l"}, {"secret.dat", "s"}}));
  struct stat st {};
  ASSERT_EQ(::stat(install.join("game.bin").text().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0711u);
}

}  // namespace
}  // namespace bm::test
