#include "install/update_record.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/path_rules.h"
#include "base/text.h"
#include "base/unicode.h"
#include "zip/inflate.h"

namespace bm {

namespace {

constexpr std::string_view kHeader = "brackmoss-update 3";
constexpr std::string_view kHeaderVersion2 = "brackmoss-update 2";
// Still accepted when parsing, but not written; a version 1 record may not use the "link"
// identity.
constexpr std::string_view kHeaderVersion1 = "brackmoss-update 1";

std::string hex(std::uint64_t v) {
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(v));
  return buffer;
}

// A path on one line: a line feed, or any control byte, must not end it
// early, and the escape byte itself must come back as written.
std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Unsigned, since bytes from 0x80 up would be negative in a signed char and be escaped as
    // control bytes. "50%" and a line feed become "50%25%0a".
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '%') {
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "%%%02x", byte);
      out += buffer;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    std::optional<std::uint64_t> byte = parse_lower_hex_number(text.substr(i + 1, 2));
    if (!byte) return std::nullopt;
    out += static_cast<char>(*byte);
    i += 2;
  }
  return out;
}

std::string stamp_text(const FileStamp& stamp) {
  return hex(stamp.size) + ":" + hex(static_cast<std::uint64_t>(stamp.write_time));
}

std::string index_text(const std::optional<FileIndex>& index) {
  if (!index) return "-";
  return hex(index->high) + ":" + hex(index->low) + ":" +
         stamp_text(index->stamp.value_or(FileStamp{}));
}

// "{size}:{time}", as stamp_text writes it.
std::optional<FileStamp> parse_stamp(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::optional<std::uint64_t> size = parse_lower_hex_number(text.substr(0, colon));
  std::optional<std::uint64_t> time = parse_lower_hex_number(text.substr(colon + 1));
  if (!size || !time) return std::nullopt;
  return FileStamp{*size, static_cast<std::int64_t>(*time)};
}

// "{high}:{low}", then ":{size}:{time}" from version 3 on.
std::optional<FileIndex> parse_index(std::string_view text, bool stamped) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view low_text = text.substr(colon + 1);
  std::optional<FileStamp> stamp;
  if (stamped) {
    const std::size_t next = low_text.find(':');
    if (next == std::string_view::npos) return std::nullopt;
    stamp = parse_stamp(low_text.substr(next + 1));
    if (!stamp) return std::nullopt;
    low_text = low_text.substr(0, next);
  }
  std::optional<std::uint64_t> high = parse_lower_hex_number(text.substr(0, colon));
  std::optional<std::uint64_t> low = parse_lower_hex_number(low_text);
  if (!high || !low) return std::nullopt;
  return FileIndex{*high, *low, stamp};
}

std::uint32_t checksum(std::string_view bytes) {
  return crc32_update(0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

constexpr char kOwnName[] = "names a file the updater keeps for itself";

Error damaged(std::size_t line, const std::string& what) {
  return Error{"line " + std::to_string(line) + ": " + what};
}

}  // namespace

std::string folder_key(std::string_view relative) {
  const std::optional<Path> parent = parent_path(Path(std::string(relative)));
  // Lower-casing makes "Data/a" and "data/b" share a key, so recovery matches identities across
  // spellings of one folder; a path without a parent gets the empty key.
  return parent ? to_lower_unicode(component_key(*parent)) : std::string();
}

bool is_recordable_name(std::string_view relative) { return is_acceptable_marker_entry(relative); }

namespace {

// The record's text in pieces of about 64 KiB, its checksum carried along,
// so that a record of 100,000 files is never held whole.
class RecordText {
 public:
  explicit RecordText(const UpdateRecord& record) : record_(record) {}

  // The next piece; empty once the end line has been given.
  std::string_view next() {
    // The view returned points into piece_, so it holds until the following call. A piece can pass
    // 64 KiB by part of a line.
    piece_.clear();
    while (piece_.size() < kPieceBytes && stage_ != Stage::kDone) add_line();
    return piece_;
  }

 private:
  static constexpr std::size_t kPieceBytes = std::size_t{64} * 1024;
  enum class Stage { kHead, kStale, kFiles, kEnd, kDone };

  void add_line() {
    std::string line;
    switch (stage_) {
      case Stage::kHead:
        line = std::string(kHeader) + "\n";
        line += record_.committed ? "state committed\n" : "state applying\n";
        line += record_.previous_marker ? "marker found\n" : "marker none\n";
        if (record_.source) line += "source " + escape(*record_.source) + "\n";
        stage_ = Stage::kStale;
        break;
      case Stage::kStale: {
        if (!record_.previous_marker || index_ == record_.previous_marker->size()) {
          stage_ = Stage::kFiles;
          index_ = 0;
          return;
        }
        const FileIndex* proof = stale_file(record_, index_);
        line = "stale " + index_text(proof ? std::optional<FileIndex>(*proof) : std::nullopt) +
               " " + escape((*record_.previous_marker)[index_]) + "\n";
        ++index_;
        break;
      }
      case Stage::kFiles: {
        if (index_ == record_.files.size()) {
          stage_ = Stage::kEnd;
          return;
        }
        const RecordedFile& f = record_.files[index_++];
        line = "file ";
        if (f.link()) {
          line += "link";
        } else {
          line += index_text(f.previous());
        }
        line +=
            " " + stamp_text(f.written().value_or(FileStamp{})) + " " + escape(f.relative) + "\n";
        break;
      }
      case Stage::kEnd:
        piece_ += "end " + hex(crc_) + "\n";
        stage_ = Stage::kDone;
        return;
      case Stage::kDone:
        return;
    }
    crc_ = crc32_update(crc_, reinterpret_cast<const unsigned char*>(line.data()), line.size());
    piece_ += line;
  }

  const UpdateRecord& record_;
  Stage stage_ = Stage::kHead;
  std::size_t index_ = 0;
  std::uint32_t crc_ = 0;
  std::string piece_;
};

}  // namespace

const FileIndex* stale_file(const UpdateRecord& record, std::size_t position) {
  const auto& proofs = record.stale_files;
  auto it = std::lower_bound(proofs.begin(), proofs.end(), position,
                             [](const auto& p, std::size_t at) { return p.first < at; });
  return it != proofs.end() && it->first == position ? &it->second : nullptr;
}

std::string format_update_record(const UpdateRecord& record) {
  RecordText text(record);
  std::string out;
  for (std::string_view piece = text.next(); !piece.empty(); piece = text.next()) out += piece;
  return out;
}

Result<UpdateRecord> parse_update_record(std::string_view bytes) {
  // The end line comes first: nothing of a record that is not whole counts.
  if (bytes.empty() || bytes.back() != '\n') return Error{"the record is incomplete"};
  const std::size_t end_line = bytes.rfind('\n', bytes.size() - 2);
  const std::size_t end_start = end_line == std::string_view::npos ? 0 : end_line + 1;
  const std::string_view end = bytes.substr(end_start, bytes.size() - 1 - end_start);
  if (!starts_with(end, "end ")) return Error{"the record is incomplete"};
  const std::optional<std::uint64_t> sum = parse_lower_hex_number(end.substr(4));
  const std::string_view body = bytes.substr(0, end_start);
  if (!sum || *sum != checksum(body)) return Error{"the record's checksum does not match"};

  UpdateRecord record;
  std::size_t number = 0;
  std::size_t start = 0;
  bool marker_seen = false;
  bool version1 = false;
  bool version3 = false;
  while (start < body.size()) {
    const std::size_t stop = body.find('\n', start);
    const std::string_view line = body.substr(start, stop - start);
    start = stop + 1;
    ++number;
    if (number == 1) {
      version1 = line == kHeaderVersion1;
      version3 = line == kHeader;
      if (!version3 && !version1 && line != kHeaderVersion2) {
        return damaged(number, "not a record of this version");
      }
      continue;
    }
    if (number == 2) {
      if (line != "state applying" && line != "state committed") {
        return damaged(number, "unknown state");
      }
      record.committed = line == "state committed";
      continue;
    }
    if (number == 3) {
      if (line != "marker found" && line != "marker none") return damaged(number, "unknown marker");
      if (line == "marker found") record.previous_marker.emplace();
      marker_seen = true;
      continue;
    }
    if (version3 && starts_with(line, "source ")) {
      std::optional<std::string> source = unescape(line.substr(7));
      if (record.source || !record.files.empty() || !source || source->empty()) {
        return damaged(number, "bad source");
      }
      record.source = std::move(*source);
      continue;
    }
    if (starts_with(line, "stale ")) {
      std::string_view text = line.substr(6);
      std::optional<FileIndex> proof;
      if (version3) {
        const std::size_t space = text.find(' ');
        if (space == std::string_view::npos) return damaged(number, "bad stale entry");
        if (text.substr(0, space) != "-") {
          proof = parse_index(text.substr(0, space), /*stamped=*/true);
          if (!proof) return damaged(number, "bad stale entry");
        }
        text = text.substr(space + 1);
      }
      std::optional<std::string> entry = unescape(text);
      if (!record.previous_marker || !record.files.empty() || !entry ||
          !is_acceptable_marker_entry(*entry)) {
        return damaged(number, "bad stale entry");
      }
      if (proof) record.stale_files.emplace_back(record.previous_marker->size(), *proof);
      if (is_reserved_name(*entry)) return damaged(number, kOwnName);
      record.previous_marker->push_back(std::move(*entry));
      continue;
    }
    if (!starts_with(line, "file ")) return damaged(number, "unknown line");
    const std::string_view rest = line.substr(5);
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return damaged(number, "bad file line");
    RecordedFile file;
    const std::string_view identity = rest.substr(0, space);
    if (identity == "link" && !version1) {
      file.set_link(true);
    } else if (identity != "-") {
      const std::optional<FileIndex> previous = parse_index(identity, version3);
      if (!previous) return damaged(number, "bad file identity");
      file.set_previous(previous);
    }
    std::string_view path = rest.substr(space + 1);
    if (version3) {
      const std::size_t next = path.find(' ');
      const std::optional<FileStamp> written =
          next != std::string_view::npos ? parse_stamp(path.substr(0, next)) : std::nullopt;
      if (!written) return damaged(number, "bad file identity");
      file.set_written(written);
      path = path.substr(next + 1);
    }
    std::optional<std::string> relative = unescape(path);
    // A record is trusted only as far as it names files inside install_dir.
    if (!relative || !is_recordable_name(*relative)) {
      return damaged(number, "bad file path");
    }
    if (is_reserved_name(*relative)) return damaged(number, kOwnName);
    file.relative = std::move(*relative);
    record.files.push_back(std::move(file));
  }
  if (!marker_seen) return Error{"the record is incomplete"};
  return record;
}

Status write_update_record(Platform& os, const Path& install_dir, const UpdateRecord& record) {
  const Path fresh = install_dir.join(kUpdateRecordNewName);
  RecordText text(record);
  // The text is written durably under the second name before the rename, so a stop in between
  // leaves the earlier record, if there was one, as it was.
  Status step = os.write_durably(fresh, [&text] { return text.next(); });
  if (step.ok()) step = os.rename_replace(fresh, install_dir.join(kUpdateRecordName));
  // A new record that did not take the record's place is no record; left
  // behind it would only be clutter that the next run deletes.
  if (!step.ok()) (void)os.delete_file(fresh).ok();
  // A failed flush is returned even though the new record already has its name.
  if (step.ok()) step = os.flush_directory(install_dir);
  return step;
}

Result<std::optional<UpdateRecord>> read_update_record(Platform& os, const Path& install_dir) {
  const Path fresh = install_dir.join(kUpdateRecordNewName);
  if (os.query(fresh) == FileKind::kFile) {
    Status removed = os.delete_file(fresh);
    if (!removed.ok()) return with_context("remove " + fresh.text() + ": ", removed.error_value());
  }
  const Path path = install_dir.join(kUpdateRecordName);
  Result<std::string> bytes = read_whole_file(os, path);
  if (!bytes.ok()) {
    // No record is a success with an empty value, which recovery takes as nothing to do; other
    // read errors are passed on, so an unreadable record is not mistaken for none.
    if (bytes.error_kind() == ErrorKind::kNotFound) return std::optional<UpdateRecord>();
    return bytes.error_value();
  }
  Result<UpdateRecord> record = parse_update_record(bytes.value());
  if (!record.ok()) return record.error_value();
  return std::optional<UpdateRecord>(std::move(record.value()));
}

Status remove_update_record(Platform& os, const Path& install_dir) {
  return os.delete_file(install_dir.join(kUpdateRecordName));
}

}  // namespace bm
