// The Windows implementation of the platform layer, over the wide-character
// Win32 API. Every path goes to the system in the extended-length form
// ("\\?\C:\..." or "\\?\UNC\server\share\..."), so paths longer than the
// legacy 260-character limit work everywhere.
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/arguments.h"
#include "base/unicode.h"
#include "platform/platform.h"
#include "platform/windows_api.h"

// After windows.h, which it needs.
#include <bcrypt.h>

namespace bm {

namespace {

// Reads and writes go to the system in pieces that fit a DWORD.
constexpr std::size_t kMaxIoChunk = std::size_t{1} << 30;
// The bit of a reparse tag that marks a link to another name (symbolic
// links, junctions) rather than data stored elsewhere.
constexpr DWORD kNameSurrogateBit = 0x20000000;

template <typename Traits>
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE h) : h_(h) {}
  ~ScopedHandle() {
    if (valid()) Traits::close(h_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

struct KernelHandleTraits {
  static void close(HANDLE h) { ::CloseHandle(h); }
};
struct FindHandleTraits {
  static void close(HANDLE h) { ::FindClose(h); }
};
using FileHandle = ScopedHandle<KernelHandleTraits>;
using FindHandle = ScopedHandle<FindHandleTraits>;

struct LocalFreeDeleter {
  void operator()(wchar_t* p) const { ::LocalFree(p); }
};

Error os_error(DWORD code) {
  ErrorKind kind = ErrorKind::kOther;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      kind = ErrorKind::kNotFound;
      break;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      kind = ErrorKind::kAlreadyExists;
      break;
    default:
      break;
  }
  return Error{os_error_text(static_cast<int>(code)), kind};
}

// Must be called right after the failing call, before any other API call.
Error last_error() { return os_error(::GetLastError()); }

std::wstring wide(const std::string& utf8) { return to_wide(utf8_to_utf16(utf8)); }

// The absolute form of a path: the current directory applied, "/" turned into
// "\", "." and ".." resolved lexically. The text itself when the system
// cannot make it absolute (the call that uses it then reports why).
std::wstring full_path(const std::wstring& w) {
  if (w.empty()) return w;
  DWORD size = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  for (;;) {
    if (size == 0) return w;
    std::wstring out(size, L'\0');
    const DWORD n = ::GetFullPathNameW(w.c_str(), size, out.data(), nullptr);
    if (n == 0) return w;
    if (n < size) {
      out.resize(n);
      return out;
    }
    size = n;
  }
}

bool starts_with(const std::wstring& s, std::wstring_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The extended-length form. The system takes such a path literally, so it is
// made absolute and normalised first; a path the caller already gave in that
// form (or a device path) is passed on unchanged.
std::wstring extended(const std::wstring& w) {
  if (starts_with(w, L"\\\\?\\") || starts_with(w, L"\\\\.\\")) return w;
  const std::wstring full = full_path(w);
  if (starts_with(full, L"\\\\?\\") || starts_with(full, L"\\\\.\\")) return full;
  if (starts_with(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  return full;
}

std::wstring native(const Path& p) { return extended(wide(p.text())); }

// Length of the part of an extended path that always exists: "\\?\C:\" or
// "\\?\UNC\server\share\".
std::size_t root_length(const std::wstring& ext) {
  if (starts_with(ext, L"\\\\?\\UNC\\")) {
    const std::size_t server_end = ext.find(L'\\', 8);
    if (server_end == std::wstring::npos) return ext.size();
    const std::size_t share_end = ext.find(L'\\', server_end + 1);
    return share_end == std::wstring::npos ? ext.size() : share_end + 1;
  }
  if (starts_with(ext, L"\\\\?\\") && ext.size() >= 7 && ext[5] == L':') return 7;
  return 0;
}

bool is_directory(const std::wstring& ext) {
  const DWORD attrs = ::GetFileAttributesW(ext.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

FileStamp stamp_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileStamp{
      (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow,
      static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                info.ftLastWriteTime.dwLowDateTime)};
}

class WindowsFile final : public File {
 public:
  explicit WindowsFile(HANDLE h) : handle_(h) {}

  Result<std::size_t> read(void* buffer, std::size_t size) override {
    DWORD got = 0;
    const auto want = static_cast<DWORD>(std::min(size, kMaxIoChunk));
    if (!::ReadFile(handle_.get(), buffer, want, &got, /*overlapped=*/nullptr)) {
      return last_error();
    }
    return std::size_t{got};
  }
  Result<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size) override {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffU);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const auto want = static_cast<DWORD>(std::min(size, kMaxIoChunk));
    if (!::ReadFile(handle_.get(), buffer, want, &got, &at)) {
      // A read at an offset from the end on fails instead of giving 0.
      if (::GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
      return last_error();
    }
    return std::size_t{got};
  }
  Result<std::size_t> write(const void* data, std::size_t size) override {
    DWORD put = 0;
    const auto want = static_cast<DWORD>(std::min(size, kMaxIoChunk));
    if (!::WriteFile(handle_.get(), data, want, &put, /*overlapped=*/nullptr)) {
      return last_error();
    }
    return std::size_t{put};
  }
  Status seek(std::uint64_t offset) override {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(handle_.get(), to, /*new_position=*/nullptr, FILE_BEGIN)) {
      return last_error();
    }
    return success();
  }
  Result<std::uint64_t> size() override {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(handle_.get(), &size)) return last_error();
    return static_cast<std::uint64_t>(size.QuadPart);
  }
  Result<FileStamp> stamp() override {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle_.get(), &info)) return last_error();
    return stamp_of(info);
  }
  // Ends the file at the current position.
  bool truncate() { return ::SetEndOfFile(handle_.get()) != FALSE; }

 private:
  FileHandle handle_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Result<std::unique_ptr<File>> open_file(const Path& p, DWORD access, DWORD disposition,
                                        DWORD share = kShareAll) {
  HANDLE h = ::CreateFileW(native(p).c_str(), access, share, /*security=*/nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, /*template_file=*/nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  return std::unique_ptr<File>(std::make_unique<WindowsFile>(h));
}

// Opens a file or directory for its attributes only, links followed.
HANDLE open_for_query(const std::wstring& ext) {
  return ::CreateFileW(ext.c_str(), FILE_READ_ATTRIBUTES, kShareAll, /*security=*/nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, /*template_file=*/nullptr);
}

struct RawEntry {
  std::wstring name;
  DWORD attributes;
  DWORD reparse_tag;
};

// The entries of a directory, "." and ".." left out.
Result<std::vector<RawEntry>> list_raw(const std::wstring& dir) {
  std::wstring pattern = dir;
  if (pattern.empty() || pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  FindHandle find(::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                     /*filter=*/nullptr, FIND_FIRST_EX_LARGE_FETCH));
  std::vector<RawEntry> out;
  if (!find.valid()) {
    const DWORD err = ::GetLastError();
    // A drive root has no "." or "..": when empty, nothing at all matches.
    if (err == ERROR_FILE_NOT_FOUND && is_directory(dir)) return out;
    return os_error(err);
  }
  for (;;) {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") {
      const DWORD tag =
          (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? data.dwReserved0 : 0;
      out.push_back({name, data.dwFileAttributes, tag});
    }
    if (!::FindNextFileW(find.get(), &data)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_NO_MORE_FILES) return out;
      return os_error(err);
    }
  }
}

// The last component of a path, after its last separator.
std::wstring_view last_component(std::wstring_view path) {
  const std::size_t sep = path.find_last_of(L'\\');
  return sep == std::wstring_view::npos ? path : path.substr(sep + 1);
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), /*ignore_case=*/TRUE) == CSTR_EQUAL;
}

// Whether a file that shows no reparse point is reached under another name:
// Wine shows a host's symbolic link to a file as that file itself, and only
// the name the system resolves it to tells. A short (8.3) name resolves to
// its long form, which is the same file. A file that cannot be opened is
// taken as it shows.
bool resolves_elsewhere(const std::wstring& ext) {
  FileHandle h(open_for_query(ext));
  if (!h.valid()) return false;
  std::wstring resolved(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h.get(), resolved.data(),
                                                static_cast<DWORD>(resolved.size()), 0);
    if (n == 0) return false;
    if (n < resolved.size()) {
      resolved.resize(n);
      break;
    }
    resolved.resize(n);
  }
  if (same_name(last_component(resolved), last_component(ext))) return false;
  std::wstring long_form(MAX_PATH, L'\0');
  DWORD n = ::GetLongPathNameW(ext.c_str(), long_form.data(), static_cast<DWORD>(long_form.size()));
  if (n >= long_form.size()) {
    long_form.resize(n);
    n = ::GetLongPathNameW(ext.c_str(), long_form.data(), static_cast<DWORD>(long_form.size()));
  }
  if (n == 0 || n >= long_form.size()) return false;
  long_form.resize(n);
  return !same_name(last_component(resolved), last_component(long_form));
}

// The name the system resolves an open file or folder to ("\\?\C:\..."); empty
// when it cannot say.
std::wstring final_name(HANDLE h) {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()), 0);
    if (n == 0) return std::wstring();
    if (n < name.size()) {
      name.resize(n);
      return name;
    }
    name.resize(n);
  }
}

// Whether the open `h` is the plain file named `ext` itself rather than one
// that a link of that name leads to: no reparse point, no folder, and the
// name it resolves to is its folder's followed by its own. (Wine follows a
// host's symbolic link whatever the open asks, and shows it as its target.)
bool is_file_at(HANDLE h, const std::wstring& ext) {
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  if ((tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return false;
  }
  const std::size_t sep = ext.find_last_of(L'\\');
  if (sep == std::wstring::npos) return false;
  // The folder without a final separator, but for a root ("\\?\C:\"), which
  // needs it.
  FileHandle folder(open_for_query(ext.substr(0, std::max(sep, root_length(ext)))));
  if (!folder.valid()) return false;
  std::wstring expected = final_name(folder.get());
  if (expected.empty()) return false;
  if (expected.back() != L'\\') expected += L'\\';
  expected += ext.substr(sep + 1);
  return same_name(final_name(h), expected);
}

// Deletes a file; a read-only one loses that attribute first, and gets it
// back if it still cannot be deleted.
Status delete_native(const std::wstring& ext) {
  if (::DeleteFileW(ext.c_str())) return success();
  const DWORD err = ::GetLastError();
  if (err != ERROR_ACCESS_DENIED) return os_error(err);
  const DWORD attrs = ::GetFileAttributesW(ext.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_READONLY) == 0 ||
      (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return os_error(err);
  }
  if (!::SetFileAttributesW(ext.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    return os_error(err);
  }
  if (::DeleteFileW(ext.c_str())) return success();
  const DWORD again = ::GetLastError();
  ::SetFileAttributesW(ext.c_str(), attrs);
  return os_error(again);
}

// Flushes one file's data and metadata. FlushFileBuffers needs write access,
// which a read-only file refuses: it loses that attribute for the moment of
// the flush.
Status flush_native(const std::wstring& ext) {
  auto flush = [&ext]() -> DWORD {
    FileHandle h(::CreateFileW(ext.c_str(), GENERIC_WRITE, kShareAll, /*security=*/nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, /*template_file=*/nullptr));
    if (!h.valid()) return ::GetLastError();
    if (!::FlushFileBuffers(h.get())) return ::GetLastError();
    return ERROR_SUCCESS;
  };
  const DWORD err = flush();
  if (err == ERROR_SUCCESS) return success();
  const DWORD attrs = ::GetFileAttributesW(ext.c_str());
  if (err != ERROR_ACCESS_DENIED || attrs == INVALID_FILE_ATTRIBUTES ||
      (attrs & FILE_ATTRIBUTE_READONLY) == 0) {
    return os_error(err);
  }
  if (!::SetFileAttributesW(ext.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    return os_error(err);
  }
  const DWORD again = flush();
  ::SetFileAttributesW(ext.c_str(), attrs);
  if (again != ERROR_SUCCESS) return os_error(again);
  return success();
}

Status remove_empty_directory(const std::wstring& ext) {
  if (::RemoveDirectoryW(ext.c_str())) return success();
  const DWORD err = ::GetLastError();
  const DWORD attrs = ::GetFileAttributesW(ext.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_READONLY) == 0) {
    return os_error(err);
  }
  if (!::SetFileAttributesW(ext.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY}) ||
      !::RemoveDirectoryW(ext.c_str())) {
    return last_error();
  }
  return success();
}

// Removes a real directory and everything in it. A link or junction inside
// is removed itself: its target is never entered.
Status remove_directory_tree(const std::wstring& dir) {
  Result<std::vector<RawEntry>> entries = list_raw(dir);
  if (!entries.ok()) return entries.error_value();
  // One entry that cannot go (held open, access denied) must not keep the
  // rest of a build-sized tree on disk: go on, report the first failure.
  Status first = success();
  for (const RawEntry& e : entries.value()) {
    const std::wstring child = dir + L'\\' + e.name;
    const bool directory = (e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool reparse = (e.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    Status removed = success();
    if (directory && reparse) {
      removed = remove_empty_directory(child);
    } else if (directory) {
      removed = remove_directory_tree(child);
    } else {
      removed = delete_native(child);
    }
    if (!removed.ok() && first.ok()) first = removed;
  }
  Status self = remove_empty_directory(dir);
  return first.ok() ? self : first;
}

// Creates `dir` (extended form, no trailing separator) and its missing
// ancestors. Windows answers "path not found" both for a missing parent and
// for a file standing in the way; in the second case that is the error.
Status make_directories(const std::wstring& dir, std::size_t root) {
  if (::CreateDirectoryW(dir.c_str(), /*security=*/nullptr)) return success();
  const DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS) return is_directory(dir) ? success() : os_error(err);
  if (err != ERROR_PATH_NOT_FOUND) return os_error(err);
  const std::size_t sep = dir.find_last_of(L'\\');
  if (sep == std::wstring::npos || sep < root) return os_error(err);
  const std::wstring parent = dir.substr(0, sep);
  if (::GetFileAttributesW(parent.c_str()) != INVALID_FILE_ATTRIBUTES) return os_error(err);
  Status made = make_directories(parent, root);
  if (!made.ok()) return made;
  if (::CreateDirectoryW(dir.c_str(), /*security=*/nullptr)) return success();
  const DWORD again = ::GetLastError();
  if (again == ERROR_ALREADY_EXISTS && is_directory(dir)) return success();
  return os_error(again);
}

Result<std::string> strict_utf8(const std::wstring& w, const std::string& what) {
  std::optional<std::string> text = utf16_to_utf8(from_wide(w));
  if (!text) {
    return Error{what + " " + utf16_to_display_text(from_wide(w)) + " is not well-formed UTF-16"};
  }
  return std::move(*text);
}

class WindowsPlatform final : public Platform {
 public:
  Result<std::vector<std::string>> arguments() override {
    return arguments_from_command_line(from_wide(::GetCommandLineW()), module_path());
  }
  std::uint32_t process_id() override { return ::GetCurrentProcessId(); }

  std::optional<std::string> env(const std::string& name) override {
    const std::wstring wname = wide(name);
    std::wstring value(256, L'\0');
    for (;;) {
      ::SetLastError(ERROR_SUCCESS);
      const DWORD n =
          ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
      // 0 is also the answer for a variable set to an empty text; only this
      // error means it is unset.
      if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      if (n < value.size()) {
        value.resize(n);
        return utf16_to_utf8(from_wide(value));
      }
      value.assign(n, L'\0');
    }
  }

  Result<Path> temp_dir() override {
    using TempPathFunction = DWORD(WINAPI*)(DWORD, LPWSTR);
    // GetTempPath2W (a per-system directory for SYSTEM processes) is missing
    // on older systems and under Wine 8, and absent from the mingw headers.
    TempPathFunction get_temp_path = ::GetTempPathW;
    if (HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll")) {
      if (FARPROC f = ::GetProcAddress(kernel, "GetTempPath2W")) {
        // Through void(*)(): a cast -Wcast-function-type accepts both ways.
        get_temp_path = reinterpret_cast<TempPathFunction>(reinterpret_cast<void (*)()>(f));
      }
    }
    std::wstring buffer(MAX_PATH + 1, L'\0');
    for (;;) {
      const DWORD n = get_temp_path(static_cast<DWORD>(buffer.size()), buffer.data());
      if (n == 0) return with_context("temp directory: ", last_error());
      if (n < buffer.size()) {
        buffer.resize(n);
        break;
      }
      buffer.assign(n, L'\0');
    }
    Result<std::string> text = strict_utf8(buffer, "temp directory");
    if (!text.ok()) return text.error_value();
    return Path(std::move(text.value()));
  }

  Status start_process(const Path& exe) override {
    // CreateProcessW does not take an extended-length program path under
    // Wine; use the plain absolute path unless it is too long for that.
    std::wstring program = full_path(wide(exe.text()));
    if (program.size() >= MAX_PATH) program = extended(program);
    std::wstring command = L"\"" + wide(exe.text()) + L"\"";
    STARTUPINFOW startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info;
    std::memset(&info, 0, sizeof info);
    if (!::CreateProcessW(program.c_str(), command.data(), /*process_security=*/nullptr,
                          /*thread_security=*/nullptr, /*inherit_handles=*/TRUE,
                          /*flags=*/0, /*environment=*/nullptr, /*directory=*/nullptr, &startup,
                          &info)) {
      return last_error();
    }
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return success();
  }

  bool process_exists(std::uint32_t pid) override {
    FileHandle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, /*inherit=*/FALSE, pid));
    // "Invalid parameter" is the system's answer for an id no process has;
    // anything else (access denied) means one exists.
    if (!process.valid()) return ::GetLastError() != ERROR_INVALID_PARAMETER;
    // A process that has ended but is still held open by someone keeps its id.
    return ::WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0;
  }

  Result<std::unique_ptr<File>> open_read(const Path& p) override {
    return open_file(p, GENERIC_READ, OPEN_EXISTING);
  }
  Result<std::unique_ptr<File>> open_read_locked(const Path& p) override {
    return open_file(p, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_DELETE);
  }
  Result<std::unique_ptr<File>> create_file(const Path& p, std::uint32_t) override {
    return open_file(p, GENERIC_WRITE, CREATE_ALWAYS);
  }
  Result<std::unique_ptr<File>> open_write(const Path& p) override {
    return open_file(p, GENERIC_WRITE, OPEN_EXISTING);
  }
  Result<std::unique_ptr<File>> open_log(const Path& p) override {
    // Emptied in place rather than replaced, so a reader that holds the old
    // log open sees the new run.
    Result<std::unique_ptr<File>> file = open_file(p, GENERIC_WRITE, OPEN_ALWAYS);
    if (!file.ok()) return file;
    auto* log = static_cast<WindowsFile*>(file.value().get());
    if (!log->truncate()) return last_error();
    return file;
  }
  Result<std::unique_ptr<File>> lock_file(const Path& p) override {
    // No sharing at all is the lock. The file is marked for deletion only
    // once the handle is known to be the file at that name and not what a
    // link there leads to; it then goes when the handle closes, also when
    // the process is killed. Created apart from opened, so that a link that
    // leads nowhere is never followed to create its target. A file whose
    // last holder is just letting go refuses access for that moment: try
    // again shortly.
    const std::wstring ext = native(p);
    constexpr DWORD kAccess = GENERIC_READ | DELETE;
    for (int attempt = 0;; ++attempt) {
      HANDLE h = ::CreateFileW(ext.c_str(), kAccess, /*share=*/0, /*security=*/nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT,
                               /*template_file=*/nullptr);
      DWORD code = h == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
        h = ::CreateFileW(ext.c_str(), kAccess, /*share=*/0, /*security=*/nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT, /*template_file=*/nullptr);
        code = h == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
        // There and not there: gone in between, or (Wine) a link to nothing.
        if (code == ERROR_FILE_NOT_FOUND) {
          if (attempt < 10) continue;
          return os_error(ERROR_CANT_RESOLVE_FILENAME);
        }
      }
      if (h != INVALID_HANDLE_VALUE) {
        auto lock = std::make_unique<WindowsFile>(h);
        if (!is_file_at(h, ext)) return os_error(ERROR_CANT_RESOLVE_FILENAME);
        FILE_DISPOSITION_INFO gone;
        gone.DeleteFile = TRUE;
        if (!::SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone)) {
          return last_error();
        }
        return std::unique_ptr<File>(std::move(lock));
      }
      if (code == ERROR_SHARING_VIOLATION) {
        return Error{os_error_text(static_cast<int>(code)), ErrorKind::kBusy};
      }
      if (code != ERROR_ACCESS_DENIED || attempt >= 10 || is_directory(ext)) return os_error(code);
      ::Sleep(50);
    }
  }
  Result<LockState> probe_lock(const Path& p) override {
    // Any open for reading conflicts with a holder's, which shares nothing;
    // this one shares everything, so it stands in no one's way but a lock
    // taken in the same moment.
    const std::wstring ext = native(p);
    FileHandle h(::CreateFileW(ext.c_str(), GENERIC_READ, kShareAll, /*security=*/nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                               /*template_file=*/nullptr));
    if (!h.valid()) {
      const DWORD code = ::GetLastError();
      // Access denied to a file: its holder is letting go of it right now.
      if (code == ERROR_SHARING_VIOLATION) return LockState::kHeld;
      if (code == ERROR_ACCESS_DENIED && !is_directory(ext)) return LockState::kHeld;
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return LockState::kNoFile;
      return os_error(code);
    }
    if (!is_file_at(h.get(), ext)) return os_error(ERROR_CANT_RESOLVE_FILENAME);
    return LockState::kFree;
  }
  Status probe_write(const Path& exe) override {
    // Opening the exe for writing is our "game still running" test: Windows
    // refuses it (sharing violation) while any process runs from that file.
    FileHandle h(::CreateFileW(native(exe).c_str(), GENERIC_WRITE, kShareAll,
                               /*security=*/nullptr, OPEN_EXISTING, /*flags=*/0,
                               /*template_file=*/nullptr));
    if (!h.valid()) return last_error();
    return success();
  }

  FileKind query(const Path& p) override {
    const std::wstring ext = native(p);
    const DWORD attrs = ::GetFileAttributesW(ext.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return FileKind::kNone;
    if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return kind_of(attrs);
    // The attributes are the link's own: open it to see what it leads to.
    FileHandle h(open_for_query(ext));
    BY_HANDLE_FILE_INFORMATION info;
    if (!h.valid() || !::GetFileInformationByHandle(h.get(), &info)) return FileKind::kNone;
    return kind_of(info.dwFileAttributes);
  }
  std::optional<EntryKind> entry_kind(const Path& p) override {
    const std::wstring ext = native(p);
    const DWORD attrs = ::GetFileAttributesW(ext.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    const EntryKind own =
        (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::kDirectory : EntryKind::kFile;
    if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      return own == EntryKind::kFile && resolves_elsewhere(ext) ? EntryKind::kLink : own;
    }
    // The tag tells a link from a reparse point that stores data in place
    // (deduplicated or cloud files): only the listing gives it. A tag that
    // cannot be read counts as a link.
    WIN32_FIND_DATAW data;
    FindHandle find(::FindFirstFileExW(ext.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                       /*filter=*/nullptr, /*flags=*/0));
    if (!find.valid() || (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      return EntryKind::kLink;
    }
    return (data.dwReserved0 & kNameSurrogateBit) != 0 ? EntryKind::kLink : own;
  }
  Result<FileId> file_id(const Path& p) override {
    FileHandle h(open_for_query(native(p)));
    if (!h.valid()) return last_error();
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h.get(), &info)) return last_error();
    return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow,
                  stamp_of(info)};
  }

  Result<VolumeSpace> volume_space(const Path& p) override {
    const std::wstring ext = native(p);
    // GetVolumePathNameW reads the text alone: a path that is not there
    // would still name a volume.
    if (::GetFileAttributesW(ext.c_str()) == INVALID_FILE_ATTRIBUTES) return last_error();
    std::wstring root(ext.size() + 2, L'\0');
    if (!::GetVolumePathNameW(ext.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
      return last_error();
    }
    root.resize(std::wcslen(root.c_str()));
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(root.c_str(), &available, nullptr, nullptr)) return last_error();
    DWORD serial = 0;
    if (!::GetVolumeInformationW(root.c_str(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) {
      return last_error();
    }
    // Shown as the player knows it, without the extended-length prefix.
    std::wstring shown = root;
    if (starts_with(shown, L"\\\\?\\UNC\\")) {
      shown = L"\\\\" + shown.substr(8);
    } else if (starts_with(shown, L"\\\\?\\")) {
      shown = shown.substr(4);
    }
    return VolumeSpace{utf16_to_display_text(from_wide(shown)), serial, available.QuadPart};
  }

  Status create_directories(const Path& p) override {
    std::wstring ext = native(p);
    const std::size_t root = root_length(ext);
    while (ext.size() > std::max<std::size_t>(root, 1) && ext.back() == L'\\') ext.pop_back();
    return make_directories(ext, root);
  }
  Status create_directory_exclusive(const Path& p) override {
    if (!::CreateDirectoryW(native(p).c_str(), /*security=*/nullptr)) return last_error();
    return success();
  }
  Result<std::vector<DirEntry>> list_directory(const Path& p) override {
    Result<std::vector<RawEntry>> raw = list_raw(native(p));
    if (!raw.ok()) return raw.error_value();
    std::vector<DirEntry> out;
    out.reserve(raw.value().size());
    for (const RawEntry& e : raw.value()) {
      EntryKind kind = EntryKind::kFile;
      if ((e.reparse_tag & kNameSurrogateBit) != 0) {
        kind = EntryKind::kLink;
      } else if ((e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        kind = EntryKind::kDirectory;
      }
      out.push_back({utf16_to_display_text(from_wide(e.name)), kind});
    }
    return out;
  }
  Status remove_tree(const Path& p) override {
    const std::wstring ext = native(p);
    const DWORD attrs = ::GetFileAttributesW(ext.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return last_error();
    // Only a real directory is removed: a file, or a link to a directory, is
    // left alone.
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return success();
    }
    return remove_directory_tree(ext);
  }

  Status rename_replace(const Path& from, const Path& to) override {
    if (!::MoveFileExW(native(from).c_str(), native(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return last_error();
    }
    return success();
  }
  Status delete_file(const Path& p) override { return delete_native(native(p)); }
  Status copy_file(const Path& from, const Path& to) override {
    // Only a new file: any name at the target, a link included, fails it.
    if (!::CopyFileW(native(from).c_str(), native(to).c_str(), /*fail_if_exists=*/TRUE)) {
      return last_error();
    }
    return success();
  }

  using Platform::write_durably;
  Status write_durably(const Path& p, const NextPiece& next) override {
    FileHandle h(::CreateFileW(native(p).c_str(), GENERIC_WRITE, kShareAll, /*security=*/nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, /*template_file=*/nullptr));
    if (!h.valid()) return last_error();
    for (std::string_view bytes = next(); !bytes.empty(); bytes = next()) {
      while (!bytes.empty()) {
        DWORD put = 0;
        const auto want = static_cast<DWORD>(std::min(bytes.size(), kMaxIoChunk));
        if (!::WriteFile(h.get(), bytes.data(), want, &put, /*overlapped=*/nullptr)) {
          return last_error();
        }
        if (put == 0) return Error{"failed to write whole buffer"};
        bytes.remove_prefix(put);
      }
    }
    if (!::FlushFileBuffers(h.get())) return last_error();
    return success();
  }
  Status flush_directory(const Path&) override { return success(); }
  Status flush_files(const PathList& files) override {
    for (std::size_t i = 0; i < files.size(); ++i) {
      Status flushed = flush_native(native(files[i]));
      if (!flushed.ok()) return flushed;
    }
    return success();
  }

  std::uint64_t now_ms() override { return ::GetTickCount64(); }
  void sleep_ms(std::uint32_t ms) override { ::Sleep(ms); }

  Status random_bytes(std::uint8_t* out, std::size_t size) override {
    while (size > 0) {
      const auto piece = static_cast<ULONG>(std::min<std::size_t>(size, kMaxIoChunk));
      const NTSTATUS status =
          ::BCryptGenRandom(/*hAlgorithm=*/nullptr, out, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
      if (status < 0) {
        return Error{"BCryptGenRandom failed with NTSTATUS " +
                     std::to_string(static_cast<unsigned long>(status))};
      }
      out += piece;
      size -= piece;
    }
    return success();
  }

 private:
  static FileKind kind_of(DWORD attrs) {
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::kDirectory : FileKind::kFile;
  }

  // The running executable's path; empty when the system cannot give it as
  // well-formed text.
  static std::string module_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = ::GetModuleFileNameW(/*module=*/nullptr, buffer.data(),
                                           static_cast<DWORD>(buffer.size()));
      if (n == 0) return std::string();
      if (n < buffer.size()) {
        buffer.resize(n);
        return utf16_to_utf8(from_wide(buffer)).value_or(std::string());
      }
      if (buffer.size() >= 32768) return std::string();
      buffer.resize(buffer.size() * 2);
    }
  }
};

}  // namespace

std::string os_error_text_from(int code, std::optional<std::u16string> message,
                               std::uint32_t format_error) {
  const std::string suffix = " (os error " + std::to_string(code) + ")";
  // Wine sometimes fails a call without setting an error code. Code 0 is
  // "success" in the message table, which must never describe a failure.
  if (code == 0) return "the system reported the failure without an error code" + suffix;
  const std::string prefix = "OS Error " + std::to_string(code);
  if (!message) {
    return prefix + " (FormatMessageW() returned error " + std::to_string(format_error) + ")" +
           suffix;
  }
  while (!message->empty() && is_unicode_white_space(message->back())) message->pop_back();
  std::optional<std::string> text = utf16_to_utf8(*message);
  if (!text) return prefix + " (FormatMessageW() returned invalid UTF-16)" + suffix;
  return *text + suffix;
}

std::string os_error_text(int code) {
  if (code == 0) return os_error_text_from(code, std::nullopt, 0);
  wchar_t* raw = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      /*source=*/nullptr, static_cast<DWORD>(code), /*language=*/0, reinterpret_cast<LPWSTR>(&raw),
      /*size=*/0, /*arguments=*/nullptr);
  const DWORD format_error = ::GetLastError();
  std::unique_ptr<wchar_t, LocalFreeDeleter> owned(raw);
  if (n == 0 || raw == nullptr) return os_error_text_from(code, std::nullopt, format_error);
  return os_error_text_from(code, std::u16string(raw, raw + n), format_error);
}

Platform& system_platform(int, char**) {
  static WindowsPlatform platform;
  return platform;
}

}  // namespace bm
