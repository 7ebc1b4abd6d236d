#include <gtest/gtest.h>
#include <sys/stat.h>

#include "staging/extract.h"
#include "support/test_util.h"
#include "zip/zip_builder.h"

namespace bm::test {
namespace {

// A file takes the rwx bits its entry recorded on a Unix host, never set-id
// or sticky bits, and 0666 otherwise; the umask applies to both.
TEST(ExtractPosix, FileModes) {
  TempDir tmp;
  const mode_t old_umask = ::umask(022);
  const std::vector<ZipEntrySpec> entries = {
      ZipEntrySpec("game.bin", "x").with_unix_mode(0100755),
      ZipEntrySpec("secret.cfg", "x").with_unix_mode(0100600),
      ZipEntrySpec("setuid", "x").with_unix_mode(0106777),
      ZipEntrySpec("from-fat.txt", "x"),
  };
  write_file(tmp / "a.zip", make_zip(entries).bytes);
  ASSERT_TRUE(real_os().create_directories(tmp / "stg").ok());
  Status s = extract_archive(real_os(), nullptr, tmp / "a.zip", tmp / "stg");
  ::umask(old_umask);
  ASSERT_TRUE(s.ok()) << s.error();
  const struct {
    const char* name;
    mode_t mode;
  } kExpected[] = {
      {"game.bin", 0755}, {"secret.cfg", 0600}, {"setuid", 0755}, {"from-fat.txt", 0644}};
  for (const auto& e : kExpected) {
    SCOPED_TRACE(e.name);
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "stg").join(e.name).text().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, e.mode);
  }
}

}  // namespace
}  // namespace bm::test
