#include <algorithm>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "platform/platform.h"
#include "platform/windows_api.h"
#include "support/process.h"

namespace bm::test {

namespace {

std::wstring wide(const std::string& utf8) { return to_wide(utf8_to_utf16(utf8)); }

// One argument as the C runtime splits it back: quoted when it holds white
// space or a quote or is empty; backslashes doubled only where they come
// before a quote (an escaped one or the closing one).
std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring upper(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
  return s;
}

// The name of an environment entry "NAME=value". Entries such as "=C:=C:\x"
// (the current directory of each drive) begin with "=".
std::wstring entry_name(const std::wstring& entry) { return entry.substr(0, entry.find(L'=', 1)); }

// This process's environment with the overrides applied, as the block that
// CreateProcessW takes: sorted by upper-cased name, each entry ended by a
// NUL, and one more NUL at the end.
std::wstring environment_block(const std::vector<EnvOverride>& overrides) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) entries.emplace_back(p);
    ::FreeEnvironmentStringsW(block);
  }
  for (const EnvOverride& o : overrides) {
    const std::wstring name = upper(wide(o.first));
    entries.erase(
        std::remove_if(entries.begin(), entries.end(),
                       [&](const std::wstring& e) { return upper(entry_name(e)) == name; }),
        entries.end());
    if (o.second) entries.push_back(wide(o.first) + L"=" + wide(*o.second));
  }
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return upper(entry_name(a)) < upper(entry_name(b));
  });
  std::wstring out;
  for (const std::wstring& e : entries) {
    out += e;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

}  // namespace

Result<int> run_process(const Path& exe, const std::vector<std::string>& args,
                        const std::vector<EnvOverride>& env) {
  // The program path by the simple rule the updater splits it with: quoted.
  std::wstring command = L"\"" + wide(exe.text()) + L"\"";
  for (const std::string& a : args) command += L" " + quote_argument(wide(a));
  std::wstring environment = environment_block(env);
  STARTUPINFOW startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info;
  std::memset(&info, 0, sizeof info);
  const std::wstring program = wide(exe.text());
  if (!::CreateProcessW(program.c_str(), command.data(), /*process_security=*/nullptr,
                        /*thread_security=*/nullptr, /*inherit_handles=*/FALSE,
                        CREATE_UNICODE_ENVIRONMENT, environment.data(), /*directory=*/nullptr,
                        &startup, &info)) {
    return Error{"start " + exe.text() + ": " + os_error_text(static_cast<int>(::GetLastError()))};
  }
  ::CloseHandle(info.hThread);
  DWORD code = 0;
  const bool waited = ::WaitForSingleObject(info.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                      ::GetExitCodeProcess(info.hProcess, &code);
  const DWORD err = ::GetLastError();
  ::CloseHandle(info.hProcess);
  if (!waited) return Error{"wait for " + exe.text() + ": " + os_error_text(static_cast<int>(err))};
  return static_cast<int>(code);
}

Path build_output(const std::string& unix_path) {
  // Wine maps the Unix root to drive Z:.
  std::string out = "Z:" + unix_path;
  std::replace(out.begin(), out.end(), '/', '\\');
  return Path(out);
}

}  // namespace bm::test
