// The durable record of an update in progress: ".brackmoss-update" in
// install_dir, in place before the first file of the installation changes
// and removed when the update has ended. From it alone, a later run can tell
// where every file of the previous build is after a crash at any point: each
// replaced target's previous file is known by its file identity, which a
// rename keeps, so it is found at the target or along its chain of backup
// names. An index alone proves nothing once its file has been deleted (ext4
// hands a deleted backup's inode number to the game's next save at once), so
// each file is known by its index together with its size and last-write
// time, which a rename keeps and a successor, written later, does not share.
// What the update writes at a target is known the same way: its copy keeps
// the staged file's size and write time, so that recovery deletes only a file
// that is the update's own, never one the game or the player put there.
//
// Format (UTF-8 text, LF line ends; bytes below 0x20 and "%" in a path are
// written as "%XX"; numbers in lower-case hex, a write time as the bits of
// its signed 64-bit value):
//   brackmoss-update 3
//   state applying | state committed
//   marker none | marker found      the previous build's marker, then its
//   source {path}                   the staged build the update copies from
//   stale {identity} {entry}        entries, for the clean-up after commit,
//                                   each with the identity of the file it
//                                   named when the update began, or "-"
//   file {previous} {size}:{time} {relative}
//        the target's file before the update, then the size and write time
//        of the file the update writes there; {previous} is
//          -                              no file was at the target
//          {high}:{low}:{size}:{time}     the identity of the file there
//          link                           a link stood there (never followed)
//   end {crc32}                     CRC-32 (hex) of every byte before this line
// Versions 1 and 2, written by earlier updaters, have no sizes or times
// (`file {high}:{low} {relative}`, `file - {relative}`, `stale {entry}`;
// version 1 has no link lines) and are read as before: their files are known
// by index alone, and neither what their update wrote nor a stale file is
// deleted by a recovery, having nothing that proves it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "install/install_marker.h"
#include "package/reserved_names.h"
#include "platform/platform.h"

namespace bm {

inline constexpr const char* kUpdateRecordName = kReservedRecordName;
// Written in full and flushed under this name, then renamed into place, so
// that the record is either whole or absent.
inline constexpr const char* kUpdateRecordNewName = kReservedRecordNewName;

// Whether the record can hold this relative path and read it back: normal
// names only, by the Windows path rules, whatever the host. The updater
// installs no other name.
bool is_recordable_name(std::string_view relative);

// The part of a file identity that a rename keeps on every volume this
// updater supports; the volume number is left out, as some systems number
// volumes anew at every start. With the file's size and write time, except
// in records of earlier versions.
struct FileIndex {
  FileIndex() = default;
  FileIndex(std::uint64_t high_part, std::uint64_t low_part,
            std::optional<FileStamp> stamp_then = std::nullopt)
      : high(high_part), low(low_part), stamp(stamp_then) {}
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::optional<FileStamp> stamp;
  friend bool operator==(const FileIndex& a, const FileIndex& b) {
    return a.high == b.high && a.low == b.low && a.stamp == b.stamp;
  }
  friend bool operator!=(const FileIndex& a, const FileIndex& b) { return !(a == b); }
};
inline FileIndex index_of(const FileId& id) { return {id.index_high, id.index_low, id.stamp}; }

// Whether `found` (what a path holds now) is the file recorded as
// `recorded`: the same index, and the same size and write time where the
// record has them.
inline bool is_recorded_file(const FileIndex& recorded, const FileIndex& found) {
  return recorded.high == found.high && recorded.low == found.low &&
         (!recorded.stamp || recorded.stamp == found.stamp);
}

// The folder a relative path lies in, spelled as a volume that ignores case
// compares it. An index is unique on its volume only, and a folder inside
// the installation may be a link to another volume (players move big data
// folders to a second drive): a previous file is only ever looked for in its
// own target's folder, where a rename keeps it, so an index that matches in
// another folder is never taken for it.
std::string folder_key(std::string_view relative);

// One entry per file of the update, flat: at 100,000 files every byte of it
// counts in the updater's peak memory, so the index, both stamps and what
// each one holds are kept side by side rather than in nested optionals.
class RecordedFile {
 public:
  RecordedFile() = default;
  RecordedFile(std::string relative_path, std::optional<FileIndex> previous_file,
               bool at_link = false)
      : relative(std::move(relative_path)) {
    set_previous(previous_file);
    set_link(at_link);
  }

  std::string relative;  // as staged, relative to install_dir

  // The file at the target before the update, if any.
  std::optional<FileIndex> previous() const {
    if (!(flags_ & kHasPrevious)) return std::nullopt;
    return FileIndex(
        previous_high_, previous_low_,
        flags_ & kPreviousStamped ? std::optional<FileStamp>(previous_stamp_) : std::nullopt);
  }
  void set_previous(const std::optional<FileIndex>& file) {
    flags_ &= static_cast<std::uint8_t>(~(kHasPrevious | kPreviousStamped));
    previous_high_ = file ? file->high : 0;
    previous_low_ = file ? file->low : 0;
    previous_stamp_ = file && file->stamp ? *file->stamp : FileStamp{};
    if (file) flags_ |= kHasPrevious;
    if (file && file->stamp) flags_ |= kPreviousStamped;
  }

  // A symbolic link or junction stood at the target: the update never
  // writes through it, and recovery never touches it.
  bool link() const { return (flags_ & kLink) != 0; }
  void set_link(bool at_link) {
    flags_ = at_link ? flags_ | kLink : flags_ & static_cast<std::uint8_t>(~kLink);
  }

  // The size and write time of the file the update writes at the target
  // (the staged file's, which the copy keeps); none in earlier versions.
  std::optional<FileStamp> written() const {
    return flags_ & kHasWritten ? std::optional<FileStamp>(written_) : std::nullopt;
  }
  void set_written(const std::optional<FileStamp>& stamp) {
    written_ = stamp.value_or(FileStamp{});
    flags_ = stamp ? flags_ | kHasWritten : flags_ & static_cast<std::uint8_t>(~kHasWritten);
  }

 private:
  static constexpr std::uint8_t kHasPrevious = 1;
  static constexpr std::uint8_t kPreviousStamped = 2;
  static constexpr std::uint8_t kLink = 4;
  static constexpr std::uint8_t kHasWritten = 8;

  std::uint64_t previous_high_ = 0;
  std::uint64_t previous_low_ = 0;
  FileStamp previous_stamp_;
  FileStamp written_;
  std::uint8_t flags_ = 0;
};

struct UpdateRecord {
  bool committed = false;
  MarkerEntries previous_marker;
  // The file an entry of previous_marker named when the update began, by
  // the entry's position, ascending; only for entries that are not one of
  // `files` (no other can be stale) and named a file then. A recovery
  // deletes a stale file only when it is still that file.
  std::vector<std::pair<std::size_t, FileIndex>> stale_files;
  // Where the update copies from. A copy cut short by a crash has neither
  // the staged file's size nor its write time; while the staged build is
  // still there, its bytes tell such a copy from a file of the game's.
  std::optional<std::string> source;
  std::vector<RecordedFile> files;  // in apply order
};

// The file entry `position` of previous_marker named when the update began,
// or none.
const FileIndex* stale_file(const UpdateRecord& record, std::size_t position);

std::string format_update_record(const UpdateRecord& record);
// Refuses anything but a whole record of version 1, 2 or 3: a wrong header,
// a missing end line, a checksum that does not match, a path that could
// leave install_dir, or one of the updater's own names (the lock, the record,
// a set-aside folder: package/reserved_names.h), which no update installs
// and which a hand-written record could otherwise have deleted. Error texts
// name the line.
Result<UpdateRecord> parse_update_record(std::string_view bytes);

// Puts the record in place durably: written and flushed under the new name,
// renamed over the record, and the directory flushed. A failure before the
// rename deletes the new-name file.
Status write_update_record(Platform& os, const Path& install_dir, const UpdateRecord& record);
// The record in install_dir, or none when there is none. A leftover new-name
// file (a run stopped while writing it, before anything changed) is deleted.
Result<std::optional<UpdateRecord>> read_update_record(Platform& os, const Path& install_dir);
Status remove_update_record(Platform& os, const Path& install_dir);

}  // namespace bm
