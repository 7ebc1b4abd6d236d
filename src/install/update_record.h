// The durable record of an update in progress: ".brackmoss-update" in
// install_dir, in place before the first file of the installation changes
// and removed when the update has ended. From it alone, a later run can tell
// where every file of the previous build is after a crash at any point: each
// replaced target's previous file is known by its file identity, which a
// rename keeps, so it is found at the target or along its chain of backup
// names; a target without a previous file is simply deleted.
//
// Format (UTF-8 text, LF line ends; bytes below 0x20 and "%" in a path are
// written as "%XX"):
//   brackmoss-update 2
//   state applying | state committed
//   marker none | marker found      the previous build's marker, then its
//   stale {entry}                   entries, for the clean-up after commit
//   file - {relative}               no file was at the target
//   file {high}:{low} {relative}    identity (hex) of the file that was there
//   file link {relative}            a link stood there (never followed)
//   end {crc32}                     CRC-32 (hex) of every byte before this line
// Version 1, written by earlier updaters, is the same without link lines and
// is read as before.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/install_marker.h"
#include "platform/platform.h"

namespace bm {

inline constexpr char kUpdateRecordName[] = ".brackmoss-update";
// Written in full and flushed under this name, then renamed into place, so
// that the record is either whole or absent.
inline constexpr char kUpdateRecordNewName[] = ".brackmoss-update.new";

// Whether a staged relative path is one of the two names above in any letter
// case: a volume that ignores case would find the record under it.
bool is_update_record_name(std::string_view relative);
// Whether the record can hold this relative path and read it back: normal
// names only, by the Windows path rules, whatever the host. The updater
// installs no other name.
bool is_recordable_name(std::string_view relative);

// The part of a file identity that a rename keeps on every volume this
// updater supports; the volume number is left out, as some systems number
// volumes anew at every start.
struct FileIndex {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend bool operator==(const FileIndex& a, const FileIndex& b) {
    return a.high == b.high && a.low == b.low;
  }
  friend bool operator!=(const FileIndex& a, const FileIndex& b) { return !(a == b); }
};
inline FileIndex index_of(const FileId& id) { return {id.index_high, id.index_low}; }

// The folder a relative path lies in, spelled as a volume that ignores case
// compares it. An index is unique on its volume only, and a folder inside
// the installation may be a link to another volume (players move big data
// folders to a second drive): a previous file is only ever looked for in its
// own target's folder, where a rename keeps it, so an index that matches in
// another folder is never taken for it.
std::string folder_key(std::string_view relative);

struct RecordedFile {
  std::string relative;               // as staged, relative to install_dir
  std::optional<FileIndex> previous;  // the file at the target before the update
  // A symbolic link or junction stood at the target: the update never
  // writes through it, and recovery never touches it.
  bool link = false;
};

struct UpdateRecord {
  bool committed = false;
  MarkerEntries previous_marker;
  std::vector<RecordedFile> files;  // in apply order
};

std::string format_update_record(const UpdateRecord& record);
// Refuses anything but a whole record of version 1 or 2: a wrong header, a
// missing end line, a checksum that does not match, or a path that could
// leave install_dir. Error texts name the line.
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
