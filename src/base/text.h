// Small text helpers shared by the modules.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace bm {

// Equal when only ASCII letters differ in case; other bytes must match.
inline bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// The texts in order, separated by "; ", as error lists are given.
inline std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    if (!out.empty()) out += "; ";
    out += t;
  }
  return out;
}

}  // namespace bm
