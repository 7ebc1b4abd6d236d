// The calls behind the durable steps on Windows, recorded by pointing this
// program's import slots for FlushFileBuffers and MoveFileExW at recorders
// that pass every call on: a flush left out is invisible in the files
// afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install/extract_and_apply.h"
#include "install/update_record.h"
#include "platform/platform.h"
#include "platform/windows_api.h"
#include "support/test_util.h"

using FlushFunction = BOOL(WINAPI*)(HANDLE);
using MoveFunction = BOOL(WINAPI*)(LPCWSTR, LPCWSTR, DWORD);
// The import slots every call of this program goes through.
extern FlushFunction flush_slot __asm__("__imp_FlushFileBuffers");
extern MoveFunction move_slot __asm__("__imp_MoveFileExW");

namespace bm {
namespace {

FlushFunction g_real_flush = nullptr;
MoveFunction g_real_move = nullptr;
// Calls on paths that hold this text are recorded; empty: none.
std::wstring g_watched;
std::vector<std::string> g_calls;

std::string name_of(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  return std::string(name.begin(), name.end());
}

// A flush names its file and how many bytes it held: every byte is written
// before the flush, or the flush secures only part of them.
BOOL WINAPI recording_flush(HANDLE h) {
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                              FILE_NAME_NORMALIZED);
  path.resize(n < path.size() ? n : 0);
  LARGE_INTEGER size{};
  ::GetFileSizeEx(h, &size);
  if (!g_watched.empty() && path.find(g_watched) != std::wstring::npos) {
    g_calls.push_back("flush " + name_of(path) + " (" + std::to_string(size.QuadPart) + " bytes)");
  }
  return g_real_flush(h);
}

BOOL WINAPI recording_move(LPCWSTR from, LPCWSTR to, DWORD flags) {
  if (!g_watched.empty() && std::wstring(from).find(g_watched) != std::wstring::npos) {
    g_calls.push_back("move " + name_of(from) + " -> " + name_of(to));
  }
  return g_real_move(from, to, flags);
}

template <typename Function>
void point(Function& slot, Function to) {
  DWORD old = 0;
  ASSERT_TRUE(::VirtualProtect(&slot, sizeof slot, PAGE_READWRITE, &old));
  slot = to;
  ::VirtualProtect(&slot, sizeof slot, old, &old);
}

class FlushCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_real_flush = flush_slot;
    g_real_move = move_slot;
    point(flush_slot, &recording_flush);
    point(move_slot, &recording_move);
    // The folder's own name, ASCII as the test's folders are named.
    const std::string& text = dir_.path().text();
    const std::string leaf = text.substr(text.find_last_of("\\/") + 1);
    g_watched = std::wstring(leaf.begin(), leaf.end());
    g_calls.clear();
  }
  void TearDown() override {
    g_watched.clear();
    point(flush_slot, g_real_flush);
    point(move_slot, g_real_move);
  }

  Platform& os_ = test::real_os();
  test::TempDir dir_;
};

TEST_F(FlushCallsTest, DurableWriteFlushesTheFileOnceAllOfItIsWritten) {
  const char* pieces[] = {"abc", "defg", ""};
  std::size_t i = 0;
  ASSERT_TRUE(
      os_.write_durably(dir_ / "f.txt", [&] { return std::string_view(pieces[i++]); }).ok());
  EXPECT_EQ(g_calls, (std::vector<std::string>{"flush f.txt (7 bytes)"}));
}

// Every file on its own: Windows has no flush of a whole volume that a
// program without administrator rights may call.
TEST_F(FlushCallsTest, FlushFilesFlushesEachFile) {
  test::write_file(dir_ / "a.txt", "a");
  test::write_file(dir_ / "sub/b.txt", "bb");
  const std::vector<Path> files = {dir_ / "a.txt", dir_ / "sub/b.txt"};
  ASSERT_TRUE(os_.flush_files(PathList(files)).ok());
  EXPECT_EQ(g_calls, (std::vector<std::string>{"flush a.txt (1 bytes)", "flush b.txt (2 bytes)"}));
}

// A whole update: the record flushed whole before its rename; the new files
// flushed after the last copy, before the committed record is written.
TEST_F(FlushCallsTest, UpdateFlushesTheNewFilesBeforeTheCommittedRecord) {
  const Path stage = dir_ / "stage";
  const Path install = dir_ / "install";
  test::write_file(install.join("a.txt"), "old");
  test::write_file(stage.join("a.txt"), "new a");
  test::write_file(stage.join("b.txt"), "new b");
  g_calls.clear();
  ASSERT_TRUE(install_staged_build(os_, nullptr, stage, install).ok());
  std::vector<std::string> steps;
  for (const std::string& c : g_calls) {
    if (c.find(".bmbak") == std::string::npos) steps.push_back(c);
  }
  const std::string fresh = kUpdateRecordNewName;
  const std::string moved = "move " + fresh + " -> " + kUpdateRecordName;
  ASSERT_EQ(steps.size(), 6u) << ::testing::PrintToString(steps);
  EXPECT_EQ(steps[0].substr(0, 7 + fresh.size()), "flush " + fresh + " ");
  EXPECT_EQ(steps[1], moved);
  EXPECT_EQ(steps[2], "flush a.txt (5 bytes)");
  EXPECT_EQ(steps[3], "flush b.txt (5 bytes)");
  EXPECT_EQ(steps[4].substr(0, 7 + fresh.size()), "flush " + fresh + " ");
  EXPECT_EQ(steps[5], moved);
}

}  // namespace
}  // namespace bm
