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

// Runs a host program under Wine and waits for it; false when it fails.
bool run_host(const wchar_t* program, std::wstring command_line) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi)) {
    return false;
  }
  ::WaitForSingleObject(pi.hProcess, 30000);
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  return code == 0;
}

using UnixName = char*(CDECL*)(LPCWSTR);

// Wine's own call for a path's name on the host; null on Windows.
UnixName wine_unix_name() {
  return reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
}

std::string host_name(UnixName unix_name, const Path& p) {
  char* host = unix_name(wide(p.text()).c_str());
  if (host == nullptr) return std::string();
  std::string out = host;
  ::HeapFree(::GetProcessHeap(), 0, host);
  return out;
}

// A symbolic link at `link` to the relative `to` ('/'-separated). Empty text
// when made, else why not.
std::string make_link(const std::string& to, const Path& link) {
  if (UnixName unix_name = wine_unix_name()) {
    const std::string host_link = host_name(unix_name, link);
    if (host_link.empty()) return "no host name for " + link.text();
    const bool made = run_host(L"Z:\\bin\\ln", wide("ln -s \"" + to + "\" \"" + host_link + "\""));
    return made ? "" : "ln -s failed";
  }
  std::string windows_to = to;
  for (char& c : windows_to) c = c == '/' ? '\\' : c;
  if (::CreateSymbolicLinkW(wide(link.text()).c_str(), wide(windows_to).c_str(),
                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return "";
  }
  return "CreateSymbolicLinkW failed with " + std::to_string(::GetLastError());
}

// Whatever a link at a target leads to stays as it was. A dangling link
// fails the file and the update rolls back; so does a live one, except where the system shows the
// link as the file it leads to, as Wine does) moves the link aside like a file and installs a real
// file in its place.
TEST(ApplyWindowsTest, LinkAtATargetNeverWritesOutside) {
  for (const char* points_to : {"../missing.dll", "../real.dll"}) {
    SCOPED_TRACE(points_to);
    test::TempDir tmp;
    const Path stage = tmp / "stage";
    const Path install = tmp / "install";
    test::write_file(stage.join("a.dll"), "new a");
    test::write_file(stage.join("b.dll"), "new b");
    test::write_file(install.join("a.dll"), "old a");
    test::write_file(tmp.path().join("real.dll"), "outside");
    const std::string why = make_link(points_to, install.join("b.dll"));
    if (!why.empty()) {
      GTEST_SKIP() << why;
    }
    test::MemoryLog log;
    Status applied = install_staged_build(test::real_os(), log.get(), stage, install);
    EXPECT_EQ(test::read_file(tmp / "real.dll"), "outside");
    EXPECT_FALSE(test::file_exists(tmp / "missing.dll"));
    const bool dangling = std::string(points_to) == "../missing.dll";
    if (dangling) {
      EXPECT_FALSE(applied.ok());
    }
    if (applied.ok()) {
      EXPECT_EQ(test::real_os().entry_kind(install.join("b.dll")), EntryKind::kFile);
      EXPECT_EQ(test::read_file(install.join("b.dll")), "new b");
      EXPECT_EQ(test::read_file(install.join("a.dll")), "new a");
    } else {
      EXPECT_EQ(applied.error().rfind("update failed on b.dll; rolled back: ", 0), 0u)
          << applied.error();
      EXPECT_EQ(test::read_file(install.join("a.dll")), "old a");
    }
    // Wine cannot see a dangling link, so the temporary folder's removal
    // would leave it: the host removes it.
    if (UnixName unix_name = wine_unix_name()) {
      run_host(L"Z:\\bin\\rm",
               wide("rm -f \"" + host_name(unix_name, install.join("b.dll")) + "\""));
    }
  }
}

}  // namespace
}  // namespace bm
