// Everything the updater asks of the operating system, behind one interface:
// a POSIX and a Windows implementation, and test doubles that inject faults.
//
// Errors name nothing but the cause: their text is the OS error in the common
// form "{message} (os error {code})" (see os_error_text), and callers put the
// action and the path in front. Paths are passed as received or joined; each
// implementation maps them to its own system (Windows: UTF-16, extended-length
// form for long paths; POSIX: "\" taken as a separator, "." and ".." resolved
// lexically), so both targets reach the same file for the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/result.h"

namespace bm {

// What a path is, links followed. kNone: nothing the system can describe
// (missing, a dangling link, or the query failed).
enum class FileKind { kNone, kFile, kDirectory };

// The type of a directory entry as the listing itself reports it, links not
// followed: a symbolic link or junction is kLink whatever it points to.
enum class EntryKind { kFile, kDirectory, kLink };

// What probe_lock finds. kNoFile: nothing stands at the name and nobody
// holds the lock; kFree: a file stands there that no live process holds (a
// killed holder's on POSIX, where the file outlives its holder); kHeld: a
// live process holds the lock.
enum class LockState { kNoFile, kFree, kHeld };

struct DirEntry {
  std::string name;  // UTF-8; "." and ".." are never listed
  EntryKind kind;
};

// Identity of a file on its volume (device and inode; volume serial and file
// index), to tell whether two paths name one file.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index_high = 0;
  std::uint64_t index_low = 0;
  // The file's size and last-write time when asked, from the same call. Not
  // part of the identity (two names of one file compare equal whatever it
  // holds), but what tells a file from a later one that the system gave the
  // same index once the first was deleted (ext4 reuses inode numbers at once).
  FileStamp stamp;
  friend bool operator==(const FileId& a, const FileId& b) {
    return a.volume == b.volume && a.index_high == b.index_high && a.index_low == b.index_low;
  }
};

// A volume as the user knows it, and its free space.
struct VolumeSpace {
  std::string name;             // where it is mounted (/home; C:\ or \\server\share\ on Windows)
  std::uint64_t id = 0;         // tells volumes apart (device number; volume serial)
  std::uint64_t available = 0;  // bytes this user may still write there
};

// Paths made one at a time, on demand: the files of a build of 100,000 files
// are passed without holding 100,000 paths at once.
class PathList {
 public:
  PathList(std::size_t size, std::function<Path(std::size_t)> at)
      : size_(size), at_(std::move(at)) {}
  // The paths of a vector, which must outlive the list.
  explicit PathList(const std::vector<Path>& paths)
      : size_(paths.size()), at_([&paths](std::size_t i) { return paths[i]; }) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Path operator[](std::size_t i) const { return at_(i); }

 private:
  std::size_t size_;
  std::function<Path(std::size_t)> at_;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // --- process ------------------------------------------------------------
  // The process's arguments, program path first, split and in UTF-8
  // (Windows: its one UTF-16 command line split by the launcher's quoting
  // rules, base/arguments.h; POSIX: argv). Fails when an argument is not
  // well-formed Unicode.
  virtual Result<std::vector<std::string>> arguments() = 0;
  virtual std::uint32_t process_id() = 0;
  // The variable's value; none when unset or not well-formed Unicode. A
  // variable set to an empty text is set.
  virtual std::optional<std::string> env(const std::string& name) = 0;
  // The user's temporary directory (Windows: GetTempPath2W, else GetTempPathW;
  // POSIX: $TMPDIR when set and non-empty, else /tmp).
  virtual Result<Path> temp_dir() = 0;
  // Starts `exe` with no arguments (its command line is the quoted path),
  // inheriting environment, current directory and standard handles, and does
  // not wait for it.
  virtual Status start_process(const Path& exe) = 0;
  // Whether a process with this id exists. True unless the system says there
  // is no such process, so a query that fails never passes for a dead one.
  virtual bool process_exists(std::uint32_t pid) = 0;

  // --- files --------------------------------------------------------------
  // An existing file for reading, shared for read, write and delete.
  virtual Result<std::unique_ptr<File>> open_read(const Path& p) = 0;
  // An existing file for reading that nobody may write while it is open.
  // Windows shares it for read and delete only (so a scanner can still read
  // it), and fails with a sharing violation while a writer holds it. POSIX
  // cannot lock writers out: compare File::stamp() before and after.
  virtual Result<std::unique_ptr<File>> open_read_locked(const Path& p) = 0;
  // Creates or truncates for writing, shared for read, write and delete.
  // `posix_mode` is the permission of a new file on POSIX (umask applies);
  // Windows ignores it.
  virtual Result<std::unique_ptr<File>> create_file(const Path& p,
                                                    std::uint32_t posix_mode = 0666) = 0;
  // An existing file for writing, without truncating it, at position 0
  // (seek to append), shared for read, write and delete. A platform that
  // cannot do this says so.
  virtual Result<std::unique_ptr<File>> open_write(const Path& p) {
    (void)p;
    return Error{"opening a file for writing in place is not supported here"};
  }
  // The update log: write only, create or truncate in place, full sharing. On
  // POSIX a symbolic link at the last component is refused.
  virtual Result<std::unique_ptr<File>> open_log(const Path& p) = 0;
  // An existing regular file for reading, for files any program of the
  // player's may have put there: a link at the last component is not
  // followed, and anything but a regular file (a FIFO, a device, a folder)
  // fails at once, never blocking the reader. The default (for test
  // platforms) asks entry_kind first; POSIX checks the opened file itself.
  virtual Result<std::unique_ptr<File>> open_read_regular(const Path& p);
  // An exclusive lock that lasts as long as the returned handle: opens `p`,
  // creating it when missing, so that no other process can hold it at the
  // same time, and deletes it when the handle goes. Windows: opened without
  // any sharing, deleted on close; POSIX: flock on the open file, never
  // inherited by a started process, the name checked to still lead to the
  // locked file. A link at `p` is not followed. Fails at once, with kBusy,
  // while another holder has it.
  virtual Result<std::unique_ptr<File>> lock_file(const Path& p) = 0;
  // Whether a lock that lock_file takes at `p` is held right now, without
  // taking it beyond the moment of the look (a lock_file call in that very
  // moment fails with kBusy). A link at `p` is not followed.
  virtual Result<LockState> probe_lock(const Path& p) {
    (void)p;
    return Error{"looking at a lock is not supported here"};
  }
  // The "game still running" test: opens an existing file for write access
  // only, without create or truncate, and closes it at once. Fails while a
  // process runs from the file; kNotFound when the file or a directory on its
  // path is missing.
  virtual Status probe_write(const Path& exe) = 0;

  // --- queries ------------------------------------------------------------
  virtual FileKind query(const Path& p) = 0;
  // What stands at `p` itself, a link at the last component not followed
  // (POSIX lstat; Windows: a reparse point with the name-surrogate bit, a
  // symbolic link or junction, is kLink). None when nothing is there or the
  // system cannot say.
  virtual std::optional<EntryKind> entry_kind(const Path& p) = 0;
  virtual Result<FileId> file_id(const Path& p) = 0;
  // The permission bits of an existing file, links followed, for a file
  // made from it to keep them (POSIX); 0666 where the system has none or
  // cannot say.
  virtual std::uint32_t posix_mode(const Path& p) {
    (void)p;
    return 0666;
  }

  // --- directories --------------------------------------------------------
  // Creates `p` and every missing ancestor; an existing directory is success.
  // Reports the error of the call that failed (a file where a directory is
  // needed: "already exists" at the last component, "not a directory" /
  // path-not-found higher up).
  virtual Status create_directories(const Path& p) = 0;
  // Creates the last component only, failing with kAlreadyExists when anything
  // is there. On POSIX the directory is private to the user (0700).
  virtual Status create_directory_exclusive(const Path& p) = 0;
  virtual Result<std::vector<DirEntry>> list_directory(const Path& p) = 0;
  // Removes a directory tree; links inside are removed, never followed. A
  // path that is not a directory is left alone. A failure does not stop the
  // removal: everything else that can go goes, and the first failure is
  // reported.
  virtual Status remove_tree(const Path& p) = 0;

  // --- file operations ----------------------------------------------------
  // Renames, replacing an existing file at `to`.
  virtual Status rename_replace(const Path& from, const Path& to) = 0;
  // Deletes a file, also a read-only one.
  virtual Status delete_file(const Path& p) = 0;
  // Copies contents, attributes (POSIX: permission bits) and the last-write
  // time into a new file at `to`, failing with kAlreadyExists when any name
  // (a file, a link, live or dangling) stands there: a name that appears
  // between a check and the copy is never written through. On Linux the copy
  // of a big file starts writing it back to disk without waiting, so that a
  // later flush_files waits less.
  virtual Status copy_file(const Path& from, const Path& to) = 0;

  // --- durability ---------------------------------------------------------
  // Creates or truncates `p`, writes the pieces `next` gives until it gives
  // an empty one, and returns once they are on stable storage (POSIX:
  // fdatasync; Windows: FlushFileBuffers). A link at `p` is refused on POSIX.
  // Pieces let a long text be written without being held whole.
  using NextPiece = std::function<std::string_view()>;
  virtual Status write_durably(const Path& p, const NextPiece& next) = 0;
  // The same for one text.
  Status write_durably(const Path& p, std::string_view bytes);
  // Puts the names in `dir` (files created, renamed or deleted there) on
  // stable storage. POSIX: fsync of the directory. Windows: nothing to do,
  // NTFS logs every name change in order, so none can outlive an earlier one
  // that a power cut lost.
  virtual Status flush_directory(const Path& dir) = 0;
  // Puts the data and names of `files` on stable storage. POSIX: one syncfs
  // per file system that holds them, far cheaper than a flush per file for
  // thousands of files. Windows: FlushFileBuffers per file (a read-only file
  // loses its attribute for the moment of the flush).
  virtual Status flush_files(const PathList& files) = 0;

  // --- space --------------------------------------------------------------
  // The volume that holds the existing file or directory `p`, and how much
  // this user may still write there. Two paths on one volume give the same
  // `id`. POSIX: statvfs (the blocks free to unprivileged users), the mount
  // point found as the highest folder above `p` on the same device; Windows:
  // GetVolumePathNameW and GetDiskFreeSpaceExW (the user's quota included).
  virtual Result<VolumeSpace> volume_space(const Path& p) = 0;

  // --- time ---------------------------------------------------------------
  virtual std::uint64_t now_ms() = 0;  // monotonic
  virtual void sleep_ms(std::uint32_t ms) = 0;

  // --- randomness ---------------------------------------------------------
  // Fills out[0, size) from the system's cryptographic random source (POSIX:
  // getrandom; Windows: BCryptGenRandom), for draws nobody may predict or
  // tie to the player. The default (for test platforms) has none.
  virtual Status random_bytes(std::uint8_t* out, std::size_t size) {
    (void)out;
    (void)size;
    return Error{"no random source here"};
  }
};

// A path that exists, links followed, and is not a directory. A path that
// cannot be queried is not a regular file.
inline bool is_regular_file(Platform& os, const Path& p) { return os.query(p) == FileKind::kFile; }

// The whole content of an existing file; interrupted reads are repeated.
Result<std::string> read_whole_file(Platform& os, const Path& p);

// The system's message for an OS error code in the common form
// "{message} (os error {code})". Windows: FormatMessageW in the user's
// language, trailing white space removed, with its two fallbacks.
std::string os_error_text(int code);

// The real operating system. Only the entry point calls this; everything
// else takes a Platform&. Windows reads its command line itself and
// ignores argc and argv.
Platform& system_platform(int argc, char** argv);

}  // namespace bm
