// <windows.h> as every Windows source of the updater uses it: the lean
// header set, no min/max macros, and the wide-character (W) API.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bm {

// wchar_t is one UTF-16 code unit on Windows.
inline std::wstring to_wide(std::u16string_view s) { return std::wstring(s.begin(), s.end()); }
inline std::u16string from_wide(std::wstring_view s) { return std::u16string(s.begin(), s.end()); }

// os_error_text's composition from what FormatMessageW gave: the message
// (none when the call failed) and the call's own error code.
std::string os_error_text_from(int code, std::optional<std::u16string> message,
                               std::uint32_t format_error);

}  // namespace bm
