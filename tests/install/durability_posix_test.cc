// The system calls behind the durable steps, recorded by definitions of them
// in this test program that take precedence over the C library's and pass
// every call on: a flush left out, or made before the rename it should make
// durable, is invisible in the files afterwards.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "install/extract_and_apply.h"
#include "install/update_record.h"
#include "platform/platform.h"
#include "support/test_util.h"

namespace {

std::mutex g_mutex;
// Calls on paths below this folder are recorded; empty: none.
std::string g_watched;
std::vector<std::string> g_calls;

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

std::string fd_path(int fd) {
  char buffer[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

void note(const std::string& path, const std::string& line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_watched.empty() &&
      (path == g_watched || path.compare(0, g_watched.size() + 1, g_watched + "/") == 0)) {
    g_calls.push_back(line);
  }
}

// A data sync names its file and how many bytes it held: all the bytes are
// written before the sync, or the sync secures only part of them.
void note_fd(const char* call, int fd) {
  struct stat st {};
  const std::string path = fd_path(fd);
  const bool is_file = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  note(path, std::string(call) + " " + path +
                 (is_file ? " (" + std::to_string(st.st_size) + " bytes)" : ""));
}

}  // namespace

extern "C" {
int fdatasync(int fd) {
  note_fd("fdatasync", fd);
  return next<int (*)(int)>("fdatasync")(fd);
}
int fsync(int fd) {
  note_fd("fsync", fd);
  return next<int (*)(int)>("fsync")(fd);
}
int syncfs(int fd) noexcept {
  note_fd("syncfs", fd);
  return next<int (*)(int)>("syncfs")(fd);
}
int rename(const char* from, const char* to) noexcept {
  note(from, std::string("rename ") + from + " -> " + to);
  return next<int (*)(const char*, const char*)>("rename")(from, to);
}
}

namespace bm {
namespace {

class SyncCallsTest : public ::testing::Test {
 protected:
  SyncCallsTest() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_watched = dir_.path().text();
    g_calls.clear();
  }
  ~SyncCallsTest() override {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_watched.clear();
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
  }

  Platform& os_ = test::real_os();
  test::TempDir dir_;
};

TEST_F(SyncCallsTest, DurableWriteSyncsTheDataOnceAllOfItIsWritten) {
  const Path p = dir_ / "f.txt";
  const char* pieces[] = {"abc", "defg", ""};
  std::size_t i = 0;
  ASSERT_TRUE(os_.write_durably(p, [&] { return std::string_view(pieces[i++]); }).ok());
  EXPECT_EQ(calls(), (std::vector<std::string>{"fdatasync " + p.text() + " (7 bytes)"}));
}

// One syncfs covers every file on a file system; without it the new files
// could still be in the cache when the record says committed.
TEST_F(SyncCallsTest, FlushFilesSyncsTheFileSystemHoldingThem) {
  test::write_file(dir_ / "a.txt", "a");
  test::write_file(dir_ / "sub/b.txt", "bb");
  const std::vector<Path> files = {dir_ / "a.txt", dir_ / "sub/b.txt"};
  ASSERT_TRUE(os_.flush_files(PathList(files)).ok());
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"syncfs " + (dir_ / "a.txt").text() + " (1 bytes)"}));
}

// The record: written whole and synced under its new name, renamed into
// place, then its folder flushed so that the rename itself is durable.
TEST_F(SyncCallsTest, RecordIsWrittenSyncedRenamedThenItsFolderFlushed) {
  UpdateRecord r;
  r.files.push_back({"a.txt", FileIndex{1, 2}});
  const std::string fresh = (dir_ / kUpdateRecordNewName).text();
  ASSERT_TRUE(write_update_record(os_, dir_.path(), r).ok());
  const std::size_t size = test::read_file(dir_ / kUpdateRecordName).size();
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "fdatasync " + fresh + " (" + std::to_string(size) + " bytes)",
                         "rename " + fresh + " -> " + (dir_ / kUpdateRecordName).text(),
                         "fsync " + dir_.path().text()}));
}

// A whole update: the new files' file system is synced after the last
// copy and before the committed record is written.
TEST_F(SyncCallsTest, UpdateSyncsTheNewFilesBeforeTheCommittedRecord) {
  const Path stage = dir_ / "stage";
  const Path install = dir_ / "install";
  test::write_file(install.join("a.txt"), "old");
  test::write_file(stage.join("a.txt"), "new a");
  test::write_file(stage.join("b.txt"), "new b");
  clear();
  ASSERT_TRUE(install_staged_build(os_, nullptr, stage, install).ok());
  const std::string fresh = install.join(kUpdateRecordNewName).text();
  std::vector<std::string> syncs;
  for (const std::string& c : calls()) {
    if (c.compare(0, 6, "rename") != 0 || c.find(fresh) != std::string::npos) syncs.push_back(c);
  }
  const std::string record = install.join(kUpdateRecordName).text();
  ASSERT_EQ(syncs.size(), 7u) << ::testing::PrintToString(syncs);
  EXPECT_EQ(syncs[0].substr(0, 10 + fresh.size()), "fdatasync " + fresh);
  EXPECT_EQ(syncs[1], "rename " + fresh + " -> " + record);
  EXPECT_EQ(syncs[2], "fsync " + install.text());
  EXPECT_EQ(syncs[3].substr(0, 7 + install.text().size()), "syncfs " + install.text());
  EXPECT_EQ(syncs[4].substr(0, 10 + fresh.size()), "fdatasync " + fresh);
  EXPECT_EQ(syncs[5], "rename " + fresh + " -> " + record);
  EXPECT_EQ(syncs[6], "fsync " + install.text());
}

}  // namespace
}  // namespace bm
