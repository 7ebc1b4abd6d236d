// Links at a target on the Windows build. Wine's CreateSymbolicLinkW creates
// nothing, so under Wine the link is made on the host side, where Wine hides
// a dangling link and shows a live one as the file it leads to; Windows
// itself needs the right to create links, else the test is skipped.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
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

// Starts a host program under Wine, then waits until `done` holds: Wine
// gives no process handle to wait on for a host program.
bool run_host_until(const wchar_t* program, const std::string& command_line,
                    const std::function<bool()>& done) {
  std::wstring line = wide(command_line);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
    return false;
  }
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    ::Sleep(10);
  }
  return false;
}

bool visible(const Path& p) {
  return ::GetFileAttributesW(wide(p.text()).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string host_name(UnixName unix_name, const Path& p) {
  char* host = unix_name(wide(p.text()).c_str());
  if (host == nullptr) return std::string();
  std::string out = host;
  ::HeapFree(::GetProcessHeap(), 0, host);
  return out;
}

// A symbolic link at `link` to `to`, relative with '/' separators, which
// must exist while the link is made (Wine only shows a link that leads
// somewhere). Empty text when made, else why not.
std::string make_link(const std::string& to, const Path& link) {
  if (UnixName unix_name = wine_unix_name()) {
    const std::string host = host_name(unix_name, link);
    if (host.empty()) return "no host name for " + link.text();
    const bool made = run_host_until(L"Z:\\bin\\ln", "ln -s \"" + to + "\" \"" + host + "\"",
                                     [&] { return visible(link); });
    return made ? "" : "ln made no link";
  }
  std::string windows_to = to;
  for (char& c : windows_to) c = c == '/' ? '\\' : c;
  if (::CreateSymbolicLinkW(wide(link.text()).c_str(), wide(windows_to).c_str(),
                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return "";
  }
  return "CreateSymbolicLinkW failed with " + std::to_string(::GetLastError());
}

// Removes a link that leads somewhere. Under Wine the host removes it: Wine
// would act on the file it leads to.
void remove_link(const Path& link) {
  if (UnixName unix_name = wine_unix_name()) {
    EXPECT_TRUE(run_host_until(L"Z:\\bin\\rm", "rm -f \"" + host_name(unix_name, link) + "\"",
                               [&] { return !visible(link); }));
    return;
  }
  EXPECT_TRUE(::DeleteFileW(wide(link.text()).c_str()));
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
    remove_link(install.join("b.dll"));
  }
}

}  // namespace
}  // namespace bm
