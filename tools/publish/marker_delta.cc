#include "publish/marker_delta.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "package/patch_format.h"

namespace bm::publish {

namespace {

// A copy shorter than its operation (17 bytes) goes as data.
constexpr std::size_t kMinCopy = 18;

// The lines of a text, each with its line feed (the last may have none).
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  return lines;
}

// What a marker line is about: its path, after the last tab.
std::string_view path_of(std::string_view line) {
  const std::size_t tab = line.rfind('\t');
  return tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
}

// Collects operations, joining a copy that goes on where the last one ended
// and data next to data.
class Ops {
 public:
  explicit Ops(std::string_view base) : base_(base), stream_(kDeltaMagic, kDeltaMagicSize) {}
  void copy(std::size_t offset, std::size_t length) {
    if (length == 0) return;
    if (copy_length_ > 0 && copy_offset_ + copy_length_ == offset) {
      copy_length_ += length;
      return;
    }
    flush_copy();
    copy_offset_ = offset;
    copy_length_ = length;
  }
  void data(std::string_view bytes) {
    if (bytes.empty()) return;
    flush_copy();
    data_.append(bytes);
  }
  // Where the base's bytes go on after the copy being collected, if any.
  std::optional<std::size_t> copy_end() const {
    if (copy_length_ == 0) return std::nullopt;
    return copy_offset_ + copy_length_;
  }
  std::string finish() {
    flush_copy();
    flush_data();
    return std::move(stream_);
  }

 private:
  void flush_copy() {
    if (copy_length_ == 0) return;
    if (copy_length_ < kMinCopy) {
      data_.append(base_.substr(copy_offset_, copy_length_));
    } else {
      flush_data();
      append_copy_op(stream_, copy_offset_, copy_length_);
    }
    copy_length_ = 0;
  }
  void flush_data() {
    if (data_.empty()) return;
    append_data_op(stream_, data_);
    data_.clear();
  }

  std::string_view base_;
  std::string stream_;
  std::string data_;
  std::size_t copy_offset_ = 0;
  std::size_t copy_length_ = 0;
};

}  // namespace

std::string marker_delta(std::string_view base, std::string_view target) {
  std::unordered_map<std::string_view, std::size_t> line_at;
  std::unordered_map<std::string_view, std::size_t> path_at;
  std::size_t offset = 0;
  for (const std::string_view line : lines_of(base)) {
    line_at.emplace(line, offset);  // the first of equal lines
    if (const std::string_view path = path_of(line); !path.empty()) path_at.emplace(path, offset);
    offset += line.size();
  }
  Ops ops(base);
  for (const std::string_view line : lines_of(target)) {
    // The base's next line first: runs of unchanged lines become one copy.
    if (const std::optional<std::size_t> next = ops.copy_end();
        next && base.substr(*next).starts_with(line)) {
      ops.copy(*next, line.size());
      continue;
    }
    if (const auto same = line_at.find(line); same != line_at.end()) {
      ops.copy(same->second, line.size());
      continue;
    }
    const auto listed = path_at.find(path_of(line));
    if (path_of(line).empty() || listed == path_at.end()) {
      ops.data(line);
      continue;
    }
    // The same path with a new size and digest: the bytes around them from
    // the base's line.
    const std::size_t at = listed->second;
    const std::size_t line_feed = base.find('\n', at);
    const std::string_view old = base.substr(
        at, line_feed == std::string_view::npos ? base.size() - at : line_feed + 1 - at);
    std::size_t prefix = 0;
    while (prefix < line.size() && prefix < old.size() && line[prefix] == old[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < line.size() - prefix && suffix < old.size() - prefix &&
           line[line.size() - 1 - suffix] == old[old.size() - 1 - suffix]) {
      ++suffix;
    }
    ops.copy(at, prefix);
    ops.data(line.substr(prefix, line.size() - prefix - suffix));
    ops.copy(at + old.size() - suffix, suffix);
  }
  return ops.finish();
}

}  // namespace bm::publish
