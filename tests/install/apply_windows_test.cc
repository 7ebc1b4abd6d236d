// Links at a target on the Windows build. Wine's CreateSymbolicLinkW creates
// nothing, so under Wine the link is made on the host side, where Wine hides
// a dangling link and shows a live one as the file it leads to; Windows
// itself needs the right to create links, else the test is skipped.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "install/install_fixture.h"
#include "support/test_util.h"

namespace bm {
namespace {

std::wstring wide(const std::string& utf8) {
  std::wstring out(utf8.size(), L'\0');
  out.resize(static_cast<std::size_t>(
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(),
                            static_cast<int>(out.size()))));
  return out;
}

using UnixName = char*(CDECL*)(LPCWSTR);

// Wine's own call for a path's name on the host; null on Windows.
UnixName wine_unix_name() {
  return reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
}

// A symbolic link at `link` to `to`, relative with '/' separators, which
// must exist while the link is made (Wine only shows a link that leads
// somewhere). Empty text when made, else why not.
std::string make_link(const std::string& to, const Path& link) {
  const std::wstring link_name = wide(link.text());
  if (UnixName unix_name = wine_unix_name()) {
    char* host = unix_name(link_name.c_str());
    if (host == nullptr) return "no host name for " + link.text();
    std::wstring command_line = wide("ln -s \"" + to + "\" \"" + host + "\"");
    ::HeapFree(::GetProcessHeap(), 0, host);
    // Wine runs a host program without a process handle to wait on: watch
    // for the link instead.
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(L"Z:\\bin\\ln", command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &si, &pi)) {
      return "cannot start ln";
    }
    for (int i = 0; i < 500; ++i) {
      if (::GetFileAttributesW(link_name.c_str()) != INVALID_FILE_ATTRIBUTES) return "";
      ::Sleep(10);
    }
    return "ln made no link";
  }
  std::string windows_to = to;
  for (char& c : windows_to) c = c == '/' ? '\\' : c;
  if (::CreateSymbolicLinkW(link_name.c_str(), wide(windows_to).c_str(),
                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return "";
  }
  return "CreateSymbolicLinkW failed with " + std::to_string(::GetLastError());
}

// A link at a target, live or dangling, fails that file and the update rolls
// back, with whatever the link leads to untouched. Windows shows a link as a
// reparse point; Wine shows a host's link to a file as the file itself
// (caught by the name it resolves to) and a dangling one not at all (caught
// by the copy, which only creates a new file).
TEST(ApplyWindowsTest, LinkAtATargetFailsTheUpdate) {
  for (const bool dangling : {true, false}) {
    SCOPED_TRACE(dangling ? "dangling" : "live");
    test::TempDir tmp;
    const Path stage = tmp / "stage";
    const Path install = tmp / "install";
    const Path outside = tmp / "outside.dll";
    test::write_file(stage.join("a.dll"), "new a");
    test::write_file(stage.join("b.dll"), "new b");
    test::write_file(install.join("a.dll"), "old a");
    test::write_file(outside, "outside");
    const std::string why = make_link("../outside.dll", install.join("b.dll"));
    if (!why.empty()) {
      GTEST_SKIP() << why;
    }
    if (dangling) {
      ASSERT_TRUE(test::real_os().delete_file(outside).ok());
    }
    test::MemoryLog log;
    Status applied = install_staged_build(test::real_os(), log.get(), stage, install);
    ASSERT_FALSE(applied.ok());
    const std::string refused = "update failed on b.dll; rolled back: ";
    if (dangling) {
      EXPECT_EQ(applied.error().rfind(refused, 0), 0u) << applied.error();
      EXPECT_FALSE(test::file_exists(outside));
      // Wine removes a link only while it leads somewhere.
      test::write_file(outside, "outside");
    } else {
      EXPECT_EQ(applied.error(), refused + install.join("b.dll").text() +
                                     " is a link; refusing to write through it");
    }
    EXPECT_EQ(test::read_file(outside), "outside");
    EXPECT_EQ(test::read_file(install.join("a.dll")), "old a");
  }
}

}  // namespace
}  // namespace bm
