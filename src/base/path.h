// Paths are kept as the UTF-8 text the program received or joined, so that
// messages show them exactly; they are converted only at the OS boundary.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bm {

// The separator that join() inserts: "\" on Windows, "/" elsewhere.
extern const char kNativeSeparator;

class Path {
 public:
  Path() = default;
  explicit Path(std::string utf8) : text_(std::move(utf8)) {}

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }

  // Appends `relative` unchanged, with one native separator in between unless
  // this path is empty or already ends in "\" or "/".
  [[nodiscard]] Path join(std::string_view relative) const;

  friend bool operator==(const Path& a, const Path& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
};

}  // namespace bm
