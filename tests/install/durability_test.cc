// What reaches stable storage, and when, cannot be seen in the files a test
// finds afterwards: these tests read it from the platform calls in order.
// The flushes themselves (the system calls behind each platform call) are
// tested with the platform on each target.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "install/apply.h"
#include "install/install_fixture.h"
#include "install/update_record.h"
#include "support/faulty_platform.h"
#include "support/test_util.h"

namespace bm {
namespace {

using test::FaultyPlatform;
using test::Op;

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The calls that change what is on disk, in order.
std::vector<std::string> changes(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const std::string& c : calls) {
    for (const char* op : {"write_durably ", "rename_replace ", "flush_directory ", "flush_files ",
                           "copy_file ", "delete_file ", "create_file "}) {
      if (starts_with(c, op)) out.push_back(c);
    }
  }
  return out;
}

class DurabilityTest : public ApplyTest {
 protected:
  std::string record() { return install_.join(kUpdateRecordName).text(); }
  std::string fresh() { return install_.join(kUpdateRecordNewName).text(); }
  // The three calls that put the record in place: written and synced under
  // the new name, renamed over the record, the rename made durable.
  std::vector<std::string> record_calls() {
    return {"write_durably " + fresh(), "rename_replace " + fresh() + " -> " + record(),
            "flush_directory " + install_.text()};
  }
};

// A folder flush before the rename would leave the rename itself in the
// cache, and a power cut could then bring back the previous record.
TEST_F(DurabilityTest, RecordIsWrittenThenRenamedThenItsFolderFlushed) {
  FaultyPlatform os(test::real_os());
  UpdateRecord r;
  r.files.push_back({"a.txt", std::nullopt});
  ASSERT_TRUE(write_update_record(os, install_, r).ok());
  EXPECT_EQ(os.calls(), record_calls());
}

// Every new file is on disk before the record says committed: a record that
// says so over files still in the cache would, after a power cut, have the
// next run delete the backups of files that were lost.
TEST_F(DurabilityTest, NewFilesAreFlushedBeforeTheRecordSaysCommitted) {
  installed({{"a.txt", "old a"}, {"c.txt", "old c"}});
  stage({{"a.txt", "new a"}, {"b.txt", "new b"}, {"c.txt", "new c"}});
  FaultyPlatform os(test::real_os());
  // The state each record had when it was renamed into place.
  std::vector<bool> committed;
  os.set_hook([&](Op op, const Path& path, int) -> std::optional<Error> {
    if (op == Op::kRenameReplace && path.text() == fresh()) {
      Result<UpdateRecord> r = parse_update_record(test::read_file(path));
      committed.push_back(r.ok() && r.value().committed);
    }
    return std::nullopt;
  });
  ASSERT_TRUE(install(os).ok());
  EXPECT_EQ(committed, (std::vector<bool>{false, true}));

  const std::vector<std::string> seq = changes(os.calls());
  const auto is_copy = [](const std::string& c) { return starts_with(c, "copy_file "); };
  const auto first_copy = std::find_if(seq.begin(), seq.end(), is_copy);
  const auto after_last_copy = std::find_if(seq.rbegin(), seq.rend(), is_copy).base();
  ASSERT_NE(first_copy, seq.end());
  // The applying record is in place before the first file changes...
  const auto first_record = std::find(seq.begin(), seq.end(), record_calls().front());
  ASSERT_LT(first_record + 3, first_copy);
  EXPECT_EQ(std::vector<std::string>(first_record, first_record + 3), record_calls());
  for (auto it = seq.begin(); it != first_record; ++it) {
    EXPECT_EQ(it->find(install_.text()), std::string::npos) << *it;
  }
  // ...and after the last copy come the staged files' deletes, so that the
  // flush has none of their bytes to write, the flush of all three new
  // files, then the committed record, before anything in the installation
  // is deleted.
  std::vector<std::string> expected;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    expected.push_back("delete_file " + stage_.join(name).text());
  }
  expected.push_back("flush_files " + target("a.txt") + " (3 files)");
  const std::vector<std::string> rec = record_calls();
  expected.insert(expected.end(), rec.begin(), rec.end());
  ASSERT_GE(static_cast<std::size_t>(seq.end() - after_last_copy), expected.size());
  EXPECT_EQ(std::vector<std::string>(
                after_last_copy, after_last_copy + static_cast<std::ptrdiff_t>(expected.size())),
            expected);
}

// A flush that fails leaves the record saying applying, and the update
// rolls back: no record may claim files the disk may not hold.
TEST_F(DurabilityTest, FailedFlushOfTheNewFilesNeverCommits) {
  installed({{"a.txt", "old a"}});
  stage({{"a.txt", "new a"}, {"b.txt", "new b"}});
  const Tree before = installation();
  FaultyPlatform os(test::real_os());
  os.fail_nth(Op::kFlushFiles, 1, /*code=*/5);
  EXPECT_EQ(install(os).error(),
            "update failed at the commit point; rolled back: " + test::injected_error(5).text);
  EXPECT_EQ(os.count(Op::kWriteDurably), 1);
  EXPECT_EQ(installation(), before);
}

}  // namespace
}  // namespace bm
