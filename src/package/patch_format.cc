/*
 * Reads and writes the tab-separated text that describes a patch, and rebuilds a file from a
 * binary delta stream and its source. parse_patch_description turns the text into a
 * PatchDescription or gives the first error it meets; format_patch_description writes the same
 * line forms back. apply_delta reads a stream's magic, then either hands the rest to the function
 * for that format or runs the copy and data operations itself, in the encoding that append_copy_op
 * and append_data_op write. Its own operations pass through one buffer to the hash and the output
 * file, so after an error both may already hold part of the output.
 */
#include "package/patch_format.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <vector>

#include "base/path_rules.h"
#include "base/text.h"
#include "base/unicode.h"
#include "package/delta2.h"
#include "package/marker_format.h"

namespace bm {

namespace {

constexpr char kCopyOp = 'C';
constexpr char kDataOp = 'D';
constexpr std::size_t kBufferSize = std::size_t{256} << 10;
constexpr char kEndedEarly[] = "source ended early";

// Least significant byte first, whatever the machine's own order: 258 becomes 02 01 and six zero
// bytes. load_u64 must mirror this.
void append_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint64_t load_u64(const unsigned char* p) {
  // Starts at the last byte, the most significant, and shifts it up as the lower ones follow.
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// Plain decimal digits, as std::to_string writes a size.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // A leading zero is refused, so each number has just one spelling: "0" and "10" pass, "010" does
  // not. Twenty digits is the length of the largest 64-bit value, 18446744073709551615.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0') ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Twenty digits can still be too large, such as 99999999999999999999; from_chars then reports an
  // error instead of wrapping.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads a file front to back through one buffer.
class BufferedReader {
 public:
  // Reads up to 64 KiB ahead, so the file's own position no longer tells how much was consumed:
  // once a reader exists, the file must be read through it alone. It keeps a reference, so the
  // file must outlive it.
  explicit BufferedReader(File& file) : file_(file), buffer_(std::size_t{64} << 10) {}

  // Fills `out` with the next `size` bytes; false at a clean end before the
  // first byte, an error when the file ends part-way.
  Result<bool> read_exact(void* out, std::size_t size) {
    auto* to = static_cast<unsigned char*>(out);
    std::size_t got = 0;
    while (got < size) {
      // Refills only when every buffered byte has been handed out, as a refill overwrites the
      // buffer from its start.
      if (at_ == end_) {
        Result<std::size_t> n = file_.read(buffer_.data(), buffer_.size());
        if (!n.ok() && n.error_kind() == ErrorKind::kInterrupted) continue;
        if (!n.ok()) return n.error_value();
        if (n.value() == 0) {
          // Only an end before the first byte is clean. With 3 of 8 bytes already copied, the same
          // end is an error.
          if (got == 0) return false;
          return Error{"truncated operation"};
        }
        at_ = 0;
        end_ = n.value();
      }
      const std::size_t take = std::min(size - got, end_ - at_);
      std::copy_n(buffer_.data() + at_, take, to + got);
      at_ += take;
      got += take;
    }
    return true;
  }

 private:
  File& file_;
  std::vector<unsigned char> buffer_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
};

// Reads exactly `size` bytes from `file`'s current position.
Status read_fully(File& file, unsigned char* out, std::size_t size) {
  // A short count here means the file ended. It becomes the kEndedEarly error, which apply_delta
  // compares against to tell a too short stream from a failed read.
  Result<std::size_t> got = read_up_to(file, out, size);
  if (!got.ok()) return got.error_value();
  return got.value() == size ? success() : Status(Error{kEndedEarly});
}

}  // namespace

const char kDeltaFormatsMarker[] = "brackmoss-updater delta formats: 1 2 3 4";

// Strict, unlike the marker's reader: lines are not trimmed, blank lines and comments are not
// skipped, and one bad line refuses the whole text. A CR before the LF stays in the line, so the
// header would not match.
Result<PatchDescription> parse_patch_description(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return Error{"not UTF-8"};
  PatchDescription description;
  // A line a delta at most: a patch may carry thousands, held while it applies.
  description.deltas.reserve(
      static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')));
  // Checked once more after the loop, so a text without a base line is refused; in version 1 the
  // base may come after deltas.
  bool base_seen = false;
  std::set<std::string> targets;
  std::size_t start = 0;
  for (std::size_t number = 1; start < bytes.size(); ++number) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    const auto bad = [number](const std::string& why) {
      return Error{"line " + std::to_string(number) + ": " + why};
    };
    if (number == 1) {
      if (line == kPatchDescriptionHeader2) {
        description.version = 2;
      } else if (line != kPatchDescriptionHeader) {
        return bad("not a patch description");
      }
      continue;
    }
    const std::vector<std::string_view> fields = split_tabs(line);
    // The number of fields is part of the match: a "base" line with three fields falls through to
    // the error at the end of the chain.
    if (fields[0] == "base" && fields.size() == 2) {
      if (base_seen) return bad("a second base");
      if (!parse_lower_hex(fields[1], description.base)) return bad("base is not a SHA-256");
      base_seen = true;
    } else if (fields[0] == "marker" && fields.size() == 3 && description.version == 2) {
      // Right after the base: a reader of the first lines learns both builds.
      if (number != 3 || !base_seen) return bad("a marker line not right after the base");
      FileSum sum;
      const std::optional<std::uint64_t> size = parse_decimal(fields[1]);
      if (!size || !parse_lower_hex(fields[2], sum.sha256)) {
        return bad("marker is not a size and a SHA-256");
      }
      sum.size = *size;
      description.marker = sum;
    } else if ((fields[0] == "delta" && fields.size() == 3) ||
               (fields[0] == "rebuild" && fields.size() >= 4 && fields.size() % 2 == 0)) {
      // A "rebuild" line is the word, the target, then pairs of origin and path, hence an even
      // count of at least 4: "rebuild", "t", "base", "a", "new", "b" is 6 fields and (6 - 2) / 2 =
      // 2 sources.
      PatchDelta delta{std::string(fields[1]), {}};
      if (fields[0] == "delta") {
        delta.sources.push_back({std::string(fields[2]), SourceFrom::kBase});
      } else {
        if ((fields.size() - 2) / 2 > kMaxDeltaSources) {
          return bad("more than " + std::to_string(kMaxDeltaSources) + " sources");
        }
        for (std::size_t f = 2; f < fields.size(); f += 2) {
          if (fields[f] != "base" && fields[f] != "new")
            return bad("a source neither base nor new");
          delta.sources.push_back({std::string(fields[f + 1]),
                                   fields[f] == "base" ? SourceFrom::kBase : SourceFrom::kNew});
        }
      }
      const bool plain =
          std::all_of(delta.sources.begin(), delta.sources.end(),
                      [](const PatchSource& s) { return is_acceptable_marker_entry(s.path); });
      if (!plain || !is_acceptable_marker_entry(delta.target)) {
        return bad("a path that is not a plain relative path");
      }
      // Compared by component key, not by text, so two spellings of one path count as the same
      // target.
      if (!targets.insert(component_key(Path(delta.target))).second) {
        return bad("a second delta for " + delta.target);
      }
      // Moved last, because the checks and the error text above still read the target.
      description.deltas.push_back(std::move(delta));
    } else {
      return bad("not a base or delta line");
    }
  }
  // start is still 0 only when the loop never ran, that is, for empty input; any line moves it to
  // at least 1.
  if (start == 0) return Error{"line 1: not a patch description"};
  if (!base_seen) return Error{"no base line"};
  if (description.version == 2 && !description.marker) return Error{"no marker line"};
  return description;
}

std::string format_patch_description(const PatchDescription& description) {
  const bool second = description.version == 2;
  std::string text =
      std::string(second ? kPatchDescriptionHeader2 : kPatchDescriptionHeader) + "\n";
  text += "base\t" + lower_hex(description.base) + "\n";
  if (second && description.marker) {
    text += "marker\t" + std::to_string(description.marker->size) + "\t" +
            lower_hex(description.marker->sha256) + "\n";
  }
  for (const PatchDelta& d : description.deltas) {
    // One base source takes the short "delta" form. The parser reads it into the same PatchDelta
    // as a "rebuild" line with a single "base" pair.
    if (is_single_base_delta(d)) {
      text += "delta\t" + d.target + "\t" + d.sources.front().path + "\n";
      continue;
    }
    text += "rebuild\t" + d.target;
    for (const PatchSource& s : d.sources) {
      text += std::string(s.from == SourceFrom::kBase ? "\tbase\t" : "\tnew\t") + s.path;
    }
    text += "\n";
  }
  return text;
}

bool is_single_base_delta(const PatchDelta& delta) {
  return delta.sources.size() == 1 && delta.sources.front().from == SourceFrom::kBase;
}

// For messages: a base source "a" and a new source "b" give "a + new b".
std::string sources_text(const PatchDelta& delta) {
  std::string text;
  for (const PatchSource& s : delta.sources) {
    if (!text.empty()) text += " + ";
    if (s.from == SourceFrom::kNew) text += "new ";
    text += s.path;
  }
  return text;
}

// Always 17 bytes: the letter, the offset and the length. apply_delta refuses a length of 0, so
// callers must not write one.
void append_copy_op(std::string& out, std::uint64_t offset, std::uint64_t length) {
  out.push_back(kCopyOp);
  append_u64(out, offset);
  append_u64(out, length);
}

// A 9-byte header, then the bytes themselves. They must not be empty, as apply_delta refuses an
// empty operation.
void append_data_op(std::string& out, std::string_view bytes) {
  out.push_back(kDataOp);
  append_u64(out, bytes.size());
  out.append(bytes);
}

// For a caller without a workspace to pass on: this one lasts for a single call.
Result<std::uint64_t> apply_delta(File& delta, File& source, std::uint64_t source_size,
                                  std::uint64_t max_size, File& out, Sha256& hash) {
  Delta2Workspace workspace;
  return apply_delta(delta, source, source_size, max_size, out, hash, workspace);
}

Result<std::uint64_t> apply_delta(File& delta, File& source, std::uint64_t source_size,
                                  std::uint64_t max_size, File& out, Sha256& hash,
                                  Delta2Workspace& workspace) {
  // A use of the marker that no compiler or linker can drop, so that every
  // updater carries it.
  const char* volatile marker = kDeltaFormatsMarker;
  static_cast<void>(marker);
  // The magic alone, unbuffered, so that each format reads on from there.
  unsigned char magic[kDeltaMagicSize];
  Status read_magic = read_fully(delta, magic, sizeof magic);
  if (!read_magic.ok()) {
    return read_magic.error() == kEndedEarly ? Error{"not a delta"} : read_magic.error_value();
  }
  const std::string_view given(reinterpret_cast<const char*>(magic), sizeof magic);
  if (given == kDelta2Magic) {
    return apply_delta2(delta, source, source_size, max_size, out, hash, workspace);
  }
  if (given == kDelta3Magic) {
    return apply_delta3(delta, source, source_size, max_size, out, hash, workspace);
  }
  if (given == kDelta4Magic) {
    return apply_delta4(delta, source, source_size, max_size, out, hash, workspace);
  }
  if (given != kDeltaMagic) return Error{"not a delta"};
  BufferedReader in(delta);
  Result<bool> got = true;
  std::vector<unsigned char> buffer(kBufferSize);
  std::uint64_t written = 0;
  const auto emit = [&](std::size_t n) -> Status {
    // Compared by subtraction, which cannot wrap because written never exceeds max_size. With a
    // limit of 100 and 90 written, 10 more pass and 11 are refused before anything is hashed or
    // written.
    if (n > max_size - written) {
      return Error{"output longer than " + std::to_string(max_size) + " bytes"};
    }
    hash.update(buffer.data(), n);
    written += n;
    return write_all(out, buffer.data(), n);
  };
  for (;;) {
    unsigned char op[17];
    got = in.read_exact(op, 1);
    if (!got.ok()) return got.error_value();
    // The one clean end of a stream is where the next operation would begin; a stream with nothing
    // after its magic gives 0 bytes.
    if (!got.value()) return written;
    if (op[0] != kCopyOp && op[0] != kDataOp) return Error{"unknown operation"};
    const std::size_t header = op[0] == kCopyOp ? 16 : 8;
    got = in.read_exact(op + 1, header);
    if (!got.ok()) return got.error_value();
    // read_exact sees a clean end when the file stops right after the operation's letter; here
    // that is a cut operation.
    if (!got.value()) return Error{"truncated operation"};
    if (op[0] == kCopyOp) {
      const std::uint64_t offset = load_u64(op + 1);
      std::uint64_t length = load_u64(op + 9);
      if (length == 0) return Error{"empty operation"};
      // Avoids offset + length, which could wrap for huge values. For a source of 100 bytes and
      // offset 90, a length of 10 passes and 11 is refused.
      if (offset > source_size || length > source_size - offset) {
        return Error{"copy past the end of the source"};
      }
      // Each copy seeks for itself, so copies may jump back, overlap or repeat; the pieces below
      // then follow on from one another.
      Status sought = source.seek(offset);
      if (!sought.ok()) return sought.error_value();
      while (length > 0) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, kBufferSize));
        // The range was checked against source_size, so a short read here means that the file
        // holds less than the caller said.
        Status read = read_fully(source, buffer.data(), n);
        if (!read.ok()) return read.error_value();
        Status wrote = emit(n);
        if (!wrote.ok()) return wrote.error_value();
        length -= n;
      }
    } else {
      std::uint64_t length = load_u64(op + 1);
      if (length == 0) return Error{"empty operation"};
      while (length > 0) {
        // The stated length is not checked up front: a huge one still takes at most 256 KiB at a
        // time, until the stream ends or emit meets the limit. 600 KiB goes as 256, 256 and 88.
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, kBufferSize));
        got = in.read_exact(buffer.data(), n);
        if (!got.ok()) return got.error_value();
        if (!got.value()) return Error{"truncated operation"};
        Status wrote = emit(n);
        if (!wrote.ok()) return wrote.error_value();
        length -= n;
      }
    }
  }
}

}  // namespace bm
