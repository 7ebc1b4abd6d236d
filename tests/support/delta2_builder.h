// Format 2 and 3 deltas made by hand (package/delta2.h), with their zstd frames
// stored rather than compressed: the Windows build, whose tests use them
// too, has zstd's decoder only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "package/delta2.h"

namespace bm::test {

// A zstd frame that stores `content` in raw blocks. With `window_log`, a
// frame that states its window instead of being a single segment.
inline std::string stored_frame(const std::string& content, int window_log = 0) {
  std::string f = "\x28\xB5\x2F\xFD";
  if (window_log == 0) {
    f.push_back(static_cast<char>(0xA0));  // 4-byte content size, single segment
  } else {
    f.push_back(static_cast<char>(0x80));
    f.push_back(static_cast<char>((window_log - 10) << 3));
  }
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((content.size() >> (8 * i)) & 0xff));
  std::size_t at = 0;
  do {
    const std::size_t n = std::min<std::size_t>(content.size() - at, 128u << 10);
    const bool last = at + n == content.size();
    const std::uint32_t header = (last ? 1u : 0u) | static_cast<std::uint32_t>(n << 3);
    for (int i = 0; i < 3; ++i) f.push_back(static_cast<char>((header >> (8 * i)) & 0xff));
    f.append(content, at, n);
    at += n;
  } while (at < content.size());
  return f;
}

struct Delta2Segment {
  std::string control;
  std::string diff;
  std::string literal;
};

// A segment's header of either format with the sizes both formats give.
template <typename Header>
Header sizes_of(const Delta2Segment& s) {
  Header header;
  header.output = s.diff.size() + s.literal.size();
  header.control = s.control.size();
  header.diff = s.diff.size();
  return header;
}

// A segment of either format from its header (without the frames'
// lengths) and its streams in order, each in a stored frame; `edit` may
// change the header or the frames before they are joined.
template <typename Header, std::size_t N, typename Edit>
std::string stored_segment(Header header, const std::string* const (&streams)[N], Edit edit,
                           void (*append_header)(std::string&, const Header&)) {
  std::string frames[N];
  for (std::size_t i = 0; i < N; ++i) {
    if (!streams[i]->empty()) frames[i] = stored_frame(*streams[i]);
  }
  edit(header, frames);
  std::string out;
  for (std::size_t i = 0; i < N; ++i) header.packed[i] = frames[i].size();
  append_header(out, header);
  for (const std::string& frame : frames) out += frame;
  return out;
}

// A segment as the format has it; `edit` may change the header or the
// frames before they are joined.
template <typename Edit>
std::string delta2_segment(const Delta2Segment& s, Edit edit) {
  Delta2SegmentHeader header = sizes_of<Delta2SegmentHeader>(s);
  const std::string* const streams[3] = {&s.control, &s.diff, &s.literal};
  return stored_segment(header, streams, edit, append_delta2_segment_header);
}
inline std::string delta2_segment(const Delta2Segment& s) {
  return delta2_segment(s, [](Delta2SegmentHeader&, std::string*) {});
}

// The same segment in format 3; `edit` may change the header or the four
// frames (control, runs, changes, literal) before they are joined.
template <typename Edit>
std::string delta3_segment(const Delta2Segment& s, Edit edit) {
  Delta3SegmentHeader header = sizes_of<Delta3SegmentHeader>(s);
  std::string runs;
  std::string changes;
  split_delta3_differences(s.diff, runs, changes);
  header.runs = runs.size();
  header.changes = changes.size();
  const std::string* const streams[4] = {&s.control, &runs, &changes, &s.literal};
  return stored_segment(header, streams, edit, append_delta3_segment_header);
}
inline std::string delta3_segment(const Delta2Segment& s) {
  return delta3_segment(s, [](Delta3SegmentHeader&, std::string*) {});
}
// Format 3's magic and file header: no transform.
inline std::string delta3_head() { return std::string(kDelta3Magic) + '\0'; }

inline std::string delta2_op(std::int64_t seek, std::uint64_t add, std::uint64_t literal) {
  std::string control;
  append_delta2_op(control, seek, add, literal);
  return control;
}

// The difference that makes `target` from `base`, byte by byte.
inline std::string delta2_diff(const std::string& target, const std::string& base) {
  std::string d(target.size(), '\0');
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(target[i] - base[i]);
  return d;
}

}  // namespace bm::test
