// What only the Windows build can show: the message-table texts and their
// fallbacks, the environment and temp directory rules, read-only files.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/unicode.h"
#include "platform/platform.h"
#include "platform/windows_api.h"
#include "support/test_util.h"

namespace bm {
namespace {

using test::read_file;
using test::write_file;

// Sets (or with none, removes) a variable of this process for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, std::optional<std::wstring> value) : name_(name) {
    DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (n > 0) {
      std::wstring old(n, L'\0');
      old.resize(::GetEnvironmentVariableW(name, old.data(), n));
      old_ = old;
    }
    ::SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }
  ~ScopedEnv() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

std::wstring wide(const std::string& utf8) { return to_wide(utf8_to_utf16(utf8)); }

TEST(OsErrorText, MessageTableTextIsTrimmed) {
  const std::string text = os_error_text(2);
  const std::string suffix = " (os error 2)";
  ASSERT_GT(text.size(), suffix.size());
  EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
  const char last = text[text.size() - suffix.size() - 1];
  EXPECT_TRUE(last != ' ' && last != '\n' && last != '\r' && last != '\t') << text;
}

TEST(OsErrorText, Fallbacks) {
  // A customer-defined code is never in the system's table.
  EXPECT_EQ(os_error_text(0x20000001),
            "OS Error 536870913 (FormatMessageW() returned error 317) (os error 536870913)");
  EXPECT_EQ(os_error_text_from(5, std::u16string(u"Access denied.  \r\n"), 0),
            "Access denied. (os error 5)");
  EXPECT_EQ(os_error_text_from(5,
                               std::u16string(u"Access \xD800"
                                              u"denied."),
                               0),
            "OS Error 5 (FormatMessageW() returned invalid UTF-16) (os error 5)");
  EXPECT_EQ(os_error_text_from(7, std::nullopt, 15100),
            "OS Error 7 (FormatMessageW() returned error 15100) (os error 7)");
}

// Wine can fail a call and leave the last error at 0: that must not read as
// "completed successfully".
TEST(OsErrorText, FailureWithoutACode) {
  EXPECT_EQ(os_error_text(0), "the system reported the failure without an error code (os error 0)");
}

TEST(WindowsEnv, EmptyIsSetAndOnlyMissingIsUnset) {
  Platform& os = test::real_os();
  const std::wstring long_value(1000, L'v');
  const struct {
    const char* name;
    std::optional<std::wstring> value;
    std::optional<std::string> expected;
  } kCases[] = {
      {"BM_TEST_UNSET", std::nullopt, std::nullopt},
      {"BM_TEST_EMPTY", std::wstring(), std::string()},
      {"BM_TEST_PLAIN", std::wstring(L"C:\\T\x00e9mp"), std::string("C:\\T\xc3\xa9mp")},
      {"BM_TEST_LONG", long_value, std::string(1000, 'v')},
      {"BM_TEST_LONE_SURROGATE", std::wstring(L"a\xD800"), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(wide(c.name).c_str(), c.value);
    EXPECT_EQ(os.env(c.name), c.expected);
  }
}

// GetTempPath2W is missing under Wine 8, so this runs the GetTempPathW
// fallback there; both read TMP, then TEMP.
TEST(WindowsTempDir, FollowsTmpThenTemp) {
  Platform& os = test::real_os();
  test::TempDir dir;
  const std::wstring tmp = wide(dir.path().join("tmp").text());
  const std::wstring temp = wide(dir.path().join("temp").text());
  {
    ScopedEnv set_tmp(L"TMP", tmp);
    ScopedEnv set_temp(L"TEMP", temp);
    Result<Path> got = os.temp_dir();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value().text(), dir.path().join("tmp\\").text());
  }
  {
    ScopedEnv unset_tmp(L"TMP", std::nullopt);
    ScopedEnv set_temp(L"TEMP", temp);
    Result<Path> got = os.temp_dir();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value().text(), dir.path().join("temp\\").text());
  }
}

TEST(WindowsCommandLine, IsTheProcessLineAndImage) {
  RawCommandLine raw = test::real_os().command_line();
  EXPECT_TRUE(raw.is_utf16);
  EXPECT_EQ(raw.line, from_wide(::GetCommandLineW()));
  ASSERT_TRUE(raw.image.has_value());
  EXPECT_NE(raw.image->find("platform_tests.exe"), std::string::npos) << *raw.image;
}

// DeleteFileW refuses a read-only file (also under Wine, as root); deletion
// and tree removal must clear the attribute first.
TEST(WindowsReadOnly, DeleteAndRemoveTreeClearTheAttribute) {
  Platform& os = test::real_os();
  test::TempDir dir;
  const Path file = dir / "ro.txt";
  const Path nested = dir / "tree/sub/ro.txt";
  write_file(file, "x");
  write_file(nested, "y");
  for (const Path& p : {file, nested, dir / "tree/sub"}) {
    ASSERT_TRUE(::SetFileAttributesW(wide(p.text()).c_str(), FILE_ATTRIBUTE_READONLY)) << p.text();
  }
  Status deleted = os.delete_file(file);
  EXPECT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(os.query(file), FileKind::kNone);
  Status removed = os.remove_tree(dir / "tree");
  EXPECT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(os.query(dir / "tree"), FileKind::kNone);
}

}  // namespace
}  // namespace bm
