#include "package/windows_names.h"

#include "base/unicode.h"

namespace bm {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Windows opens a device for these names whatever extension follows, and
// also counts the superscript digits as digits after COM and LPT.
bool is_reserved_device_name(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (const char* device : {"CON", "PRN", "AUX", "NUL"}) {
    if (ascii_iequal(base, device)) return true;
  }
  for (const char* port : {"COM", "LPT"}) {
    if (base.size() < 4 || !ascii_iequal(base.substr(0, 3), port)) continue;
    std::string_view digit = base.substr(3);
    if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') return true;
    if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> windows_name_problem(std::string_view name) {
  if (!is_valid_utf8(name)) return "name is not valid UTF-8";
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
      return "name holds a character Windows forbids";
    }
  }
  // Windows drops them when it opens the file, so the name would change.
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
    return "name ends in a dot or a space";
  }
  if (is_reserved_device_name(name)) return "reserved device name";
  return std::nullopt;
}

}  // namespace bm
