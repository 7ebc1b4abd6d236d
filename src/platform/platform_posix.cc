// The POSIX implementation of the platform layer. Paths follow the Windows
// rules before they reach the system: "\" separates like "/", and "." and ".."
// are resolved lexically, so an archive or an install path names the same
// file here as on Windows.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/arguments.h"
#include "base/path_rules.h"
#include "base/unicode.h"
#include "platform/platform.h"

// Handed to posix_spawn in start_process, so that the started program gets this process's
// environment.
extern char** environ;

namespace bm {

namespace {

// Sorts the codes callers act on into kinds; others, EACCES for example, stay kOther and differ
// only in the text. ENOTDIR counts as not found because a file standing where a directory is
// needed means nothing can exist below it. kInterrupted is what read_whole_file repeats a read on.
Error os_error(int code) {
  ErrorKind kind = ErrorKind::kOther;
  if (code == ENOENT || code == ENOTDIR) kind = ErrorKind::kNotFound;
  if (code == EEXIST) kind = ErrorKind::kAlreadyExists;
  if (code == EINTR) kind = ErrorKind::kInterrupted;
  return Error{os_error_text(code), kind};
}

// Reads errno, so it has to come straight after the failed call. In a return statement the Error
// is built before local objects are destroyed, so a PosixFile closing on the way out cannot change
// the code reported.
Error last_error() { return os_error(errno); }

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                       static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// The path as the system must see it (see the file comment): the path
// rules' normal text. A drive or share prefix stays the leading text it is
// on POSIX.
std::string native(const Path& p) {
  // An empty path stays empty, so the system call fails on it instead of acting on the current
  // directory.
  if (p.empty()) return std::string();
  std::string out = normal_text(p);
  // A path that had text but resolves to nothing means the current directory, which the system
  // knows as ".".
  if (out.empty()) return std::string(1, '.');
  return out;
}

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }
  // A copy would close the same descriptor number twice, and the second close could hit a file
  // opened under that number meanwhile.
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  Result<std::size_t> read(void* buffer, std::size_t size) override {
    ssize_t n = ::read(fd_, buffer, size);
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
  }
  Result<std::size_t> write(const void* data, std::size_t size) override {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
  }
  Status seek(std::uint64_t offset) override {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return last_error();
    return success();
  }
  Result<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size) override {
    ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
  }
  Result<std::uint64_t> size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return last_error();
    return static_cast<std::uint64_t>(st.st_size);
  }
  Result<FileStamp> stamp() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return last_error();
    return stamp_of(st);
  }

 private:
  int fd_;
};

// The folder that holds `path` and the last name in it.
std::pair<std::string, std::string> folder_and_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// flock without waiting, repeated when a signal interrupts it; 0 or the errno.
int flock_now(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A held lock: its folder open and locked, and the lock file in it open and
// locked. Letting go deletes the file only while its name still leads to
// it, so a file that someone else put there stays; the folder goes last.
class PosixLockFile final : public File {
 public:
  PosixLockFile(Descriptor folder, Descriptor file, std::string name)
      : folder_(folder.release()), file_(file.release()), name_(std::move(name)) {}
  ~PosixLockFile() override {
    struct stat held {};
    struct stat named {};
    if (::fstat(file_.get(), &held) == 0 &&
        ::fstatat(folder_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(held, named)) {
      ::unlinkat(folder_.get(), name_.c_str(), 0);
    }
  }
  PosixLockFile(const PosixLockFile&) = delete;
  PosixLockFile& operator=(const PosixLockFile&) = delete;

  // The handle stands for the lock and carries no content: reads report the end of the file at
  // once and writes are refused.
  Result<std::size_t> read(void*, std::size_t) override { return std::size_t{0}; }
  Result<std::size_t> write(const void*, std::size_t) override { return os_error(EBADF); }
  Status seek(std::uint64_t) override { return success(); }
  Result<std::uint64_t> size() override { return std::uint64_t{0}; }

 private:
  // Declared first, closed last: the folder's lock outlasts the deletion.
  Descriptor folder_;
  Descriptor file_;
  std::string name_;
};

// The lock file in `folder`, open and locked: created when missing, taken
// over when a run that was killed left it (also one that ran as another
// user: only read access is needed, and a file that cannot even be read is
// replaced). Holding the folder's lock, only an earlier updater, which locks
// the file alone, can hold it too.
Result<Descriptor> lock_file_in(int folder, const std::string& name) {
  bool replaced = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Non-blocking: a pipe planted at the name would wait for a writer.
    Descriptor file(::openat(folder, name.c_str(),
                             O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (file.get() < 0) {
      const int err = errno;
      if (err != EACCES || replaced) return os_error(err);
      replaced = true;
      if (::unlinkat(folder, name.c_str(), 0) != 0) return os_error(err);
      continue;
    }
    struct stat held {};
    if (::fstat(file.get(), &held) != 0) return last_error();
    if (!S_ISREG(held.st_mode)) return Error{"not a regular file"};
    const int err = flock_now(file.get(), LOCK_EX);
    if (err == EWOULDBLOCK) return Error{os_error_text(err), ErrorKind::kBusy};
    if (err != 0) return os_error(err);
    // An earlier updater deletes the file before it lets go of it: the one
    // locked here may already be gone from its name.
    struct stat named {};
    if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(held, named)) {
      return file;
    }
  }
  return Error{os_error_text(EWOULDBLOCK), ErrorKind::kBusy};
}

// O_CLOEXEC keeps the descriptor out of programs launched by start_process. `mode` matters only
// when `flags` has O_CREAT.
Result<std::unique_ptr<File>> open_fd(const Path& p, int flags, mode_t mode) {
  int fd = ::open(native(p).c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return last_error();
  return std::unique_ptr<File>(std::make_unique<PosixFile>(fd));
}

// 1 << 20 is 1048576 bytes; copy_file compares the source's size with it.
constexpr off_t kEarlyWriteBackBytes = off_t{1} << 20;

// Copies in the kernel where it can; falls back to a plain loop where the
// file systems do not support that.
Status copy_contents(int in, int out) {
  // With null offsets the kernel reads and writes at the descriptors' own positions and moves them
  // on. Each call copies at most 1 GiB, so a file of 2.5 GiB takes at least three rounds.
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return success();
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These mean that the kernel cannot copy between this pair of files. The positions already
    // stand after whatever was copied, so the plain loop below carries on from there.
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) break;
    return last_error();
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return success();
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A write may take only part of the block: of 65536 bytes read, a write of 40000 leaves 25536,
    // which the next round sends from offset 40000.
    const char* data = buffer.data();
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(out, data, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return last_error();
      // A write that takes nothing and reports no error would otherwise keep this loop running
      // forever.
      if (w == 0) return Error{"failed to write whole buffer"};
      data += w;
      left -= static_cast<std::size_t>(w);
    }
  }
}

// Empties the directory open as `fd` (closed here), going on past failures;
// gives the first failure's errno, or 0. Every step works relative to an open
// directory and never follows a link, so a link swapped in for a directory
// meanwhile is removed itself rather than entered.
int remove_contents(int fd) {
  // On success the stream owns `fd` and closedir closes it; only a failure leaves it to be closed
  // here, with errno saved first because close may change it.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  int first = 0;
  const auto note = [&first](int err) {
    if (first == 0 && err != 0 && err != ENOENT) first = err;  // ENOENT: gone anyway
  };
  // The names are collected before anything is deleted, because POSIX does not say what readdir
  // returns for entries removed during the reading.
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call. At the end note() gets 0 and ignores it.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      note(errno);
      break;
    }
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      note(errno);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(::dirfd(d), name.c_str(), 0) != 0) note(errno);
      continue;
    }
    // If a link has taken the directory's place since the check above, O_NOFOLLOW makes this fail
    // rather than open the link's target.
    const int sub =
        ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      note(errno);
      continue;
    }
    // The call closes `sub`. If something inside could not go, for instance with EACCES, the
    // unlinkat below fails too, with ENOTEMPTY, but note() keeps the earlier code, which names the
    // real cause.
    note(remove_contents(sub));
    if (::unlinkat(::dirfd(d), name.c_str(), AT_REMOVEDIR) != 0) note(errno);
  }
  ::closedir(d);
  return first;
}

class PosixPlatform final : public Platform {
 public:
  PosixPlatform(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) argv_.emplace_back(argv[i]);
  }

  Result<std::vector<std::string>> arguments() override { return arguments_from_argv(argv_); }
  std::uint32_t process_id() override { return static_cast<std::uint32_t>(::getpid()); }
  std::optional<std::string> env(const std::string& name) override {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  }
  Result<Path> temp_dir() override {
    const char* v = std::getenv("TMPDIR");
    return Path(v != nullptr && *v != '\0' ? v : "/tmp");
  }
  Status start_process(const Path& exe) override {
    std::string program = native(exe);
    // The argument list is the program's path and the closing null. posix_spawn takes pointers to
    // non-const characters, hence the local string, which outlives the call.
    std::vector<char*> argv = {program.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns its error code instead of setting errno, so last_error() would be wrong
    // here.
    int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return os_error(rc);
    return success();
  }

  bool process_exists(std::uint32_t pid) override {
    // 0 and anything beyond pid_t would address a process group or wrap.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return true;
    // Signal 0 delivers nothing; the system only checks that the process exists and may be
    // signalled.
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno != ESRCH;  // EPERM: it exists, it is someone else's
  }

  Result<std::unique_ptr<File>> open_read(const Path& p) override {
    return open_fd(p, O_RDONLY, 0);
  }
  Result<std::unique_ptr<File>> open_read_regular(const Path& p) override {
    // Non-blocking, so that opening a FIFO never waits for a writer.
    const int fd = ::open(native(p).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return last_error();
    auto file = std::make_unique<PosixFile>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return Error{"not a regular file"};
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return last_error();
    return std::unique_ptr<File>(std::move(file));
  }
  Result<std::unique_ptr<File>> open_read_locked(const Path& p) override {
    return open_fd(p, O_RDONLY, 0);  // no lock to take; see File::stamp
  }
  Result<std::unique_ptr<File>> create_file(const Path& p, std::uint32_t posix_mode) override {
    return open_fd(p, O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(posix_mode & 0777));
  }
  Result<std::unique_ptr<File>> open_write(const Path& p) override {
    return open_fd(p, O_WRONLY, 0);
  }
  Result<std::unique_ptr<File>> lock_file(const Path& p) override {
    // The lock is the folder's, which no program can take away by deleting
    // or replacing the lock file's name; the file is locked too, for an
    // earlier updater that locks only the file, and shows that a run holds
    // the folder. Read access is all that flock needs.
    const auto [folder_path, name] = folder_and_name(native(p));
    Descriptor folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return last_error();
    const int err = flock_now(folder.get(), LOCK_EX);
    if (err == EWOULDBLOCK) return Error{os_error_text(err), ErrorKind::kBusy};
    if (err != 0) return os_error(err);
    Result<Descriptor> file = lock_file_in(folder.get(), name);
    if (!file.ok()) return file.error_value();
    return std::unique_ptr<File>(
        std::make_unique<PosixLockFile>(std::move(folder), std::move(file.value()), name));
  }
  Result<LockState> probe_lock(const Path& p) override {
    // Shared locks, given back at once: they conflict with a holder's
    // exclusive one and with nothing else.
    const auto [folder_path, name] = folder_and_name(native(p));
    Descriptor folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
      if (errno == ENOENT) return LockState::kNoFile;
      return last_error();
    }
    int err = flock_now(folder.get(), LOCK_SH);
    if (err == EWOULDBLOCK) return LockState::kHeld;
    if (err != 0) return os_error(err);
    // Non-blocking: a pipe planted at the name would wait for a writer.
    Descriptor file(
        ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
      if (errno == ENOENT) return LockState::kNoFile;
      // Unreadable: no run holds the folder, so no live run owns it.
      if (errno == EACCES) return LockState::kFree;
      return last_error();
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return Error{"not a regular file"};
    // An earlier updater locks only the file.
    err = flock_now(file.get(), LOCK_SH);
    if (err == EWOULDBLOCK) return LockState::kHeld;
    if (err != 0) return os_error(err);
    return LockState::kFree;
  }
  Result<std::unique_ptr<File>> open_log(const Path& p) override {
    // The log's directory is often shared by all users: never follow a link
    // that someone put there to have another file truncated.
    return open_fd(p, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  }
  Status probe_write(const Path& exe) override {
    // Linux refuses a write-open of a running binary with ETXTBSY.
    int fd = ::open(native(exe).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return last_error();
    ::close(fd);
    return success();
  }

  FileKind query(const Path& p) override {
    struct stat st {};
    if (::stat(native(p).c_str(), &st) != 0) return FileKind::kNone;
    return S_ISDIR(st.st_mode) ? FileKind::kDirectory : FileKind::kFile;
  }
  std::optional<EntryKind> entry_kind(const Path& p) override {
    struct stat st {};
    if (::lstat(native(p).c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return EntryKind::kLink;
    return S_ISDIR(st.st_mode) ? EntryKind::kDirectory : EntryKind::kFile;
  }
  std::uint32_t posix_mode(const Path& p) override {
    struct stat st {};
    if (::stat(native(p).c_str(), &st) != 0) return 0666;
    return static_cast<std::uint32_t>(st.st_mode & 0777);
  }
  Result<FileId> file_id(const Path& p) override {
    struct stat st {};
    if (::stat(native(p).c_str(), &st) != 0) return last_error();
    return FileId{static_cast<std::uint64_t>(st.st_dev), 0, static_cast<std::uint64_t>(st.st_ino),
                  stamp_of(st)};
  }

  Result<VolumeSpace> volume_space(const Path& p) override {
    char* resolved = ::realpath(native(p).c_str(), nullptr);
    if (resolved == nullptr) return last_error();
    std::string at(resolved);
    std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own allocation
    struct stat st {};
    struct statvfs vfs {};
    if (::stat(at.c_str(), &st) != 0 || ::statvfs(at.c_str(), &vfs) != 0) return last_error();
    // The mount point: the highest folder above on the same device.
    while (at != "/") {
      const std::size_t slash = at.find_last_of('/');
      const std::string up = slash == 0 ? "/" : at.substr(0, slash);
      struct stat above {};
      if (::stat(up.c_str(), &above) != 0 || above.st_dev != st.st_dev) break;
      at = up;
    }
    return VolumeSpace{at, static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize};
  }

  Status create_directories(const Path& p) override { return make_dirs(native(p)); }
  Status create_directory_exclusive(const Path& p) override {
    if (::mkdir(native(p).c_str(), 0700) != 0) return last_error();
    return success();
  }
  Result<std::vector<DirEntry>> list_directory(const Path& p) override {
    const std::string dir = native(p);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return last_error();
    std::vector<DirEntry> out;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) {
        // closedir may change errno, so it is saved first. A listing that broke off is reported as
        // an error, never returned as if complete.
        const int err = errno;
        ::closedir(d);
        if (err != 0) return os_error(err);
        return out;
      }
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      // Some file systems do not fill in the type, so lstat has to tell, again without following a
      // link. If it fails, even for a name deleted meanwhile, the whole listing fails.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat((dir + "/" + name).c_str(), &st) != 0) {
          const int err = errno;
          ::closedir(d);
          return os_error(err);
        }
        type = S_ISLNK(st.st_mode) ? DT_LNK : (S_ISDIR(st.st_mode) ? DT_DIR : DT_REG);
      }
      const EntryKind kind = type == DT_LNK   ? EntryKind::kLink
                             : type == DT_DIR ? EntryKind::kDirectory
                                              : EntryKind::kFile;
      out.push_back({name, kind});
    }
  }
  Status remove_tree(const Path& p) override {
    const std::string dir = native(p);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return last_error();
    if (!S_ISDIR(st.st_mode)) return success();
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return last_error();
    const int first = remove_contents(fd);
    // Tried even when the contents could not all be removed; the failure inside is then reported
    // first, since rmdir would only add that the directory is not empty.
    const int removed = ::rmdir(dir.c_str()) == 0 ? 0 : errno;
    if (first != 0) return os_error(first);
    if (removed != 0) return os_error(removed);
    return success();
  }

  Status rename_replace(const Path& from, const Path& to) override {
    if (::rename(native(from).c_str(), native(to).c_str()) != 0) return last_error();
    return success();
  }
  Status delete_file(const Path& p) override {
    if (::unlink(native(p).c_str()) != 0) return last_error();
    return success();
  }
  Status copy_file(const Path& from, const Path& to) override {
    int in = ::open(native(from).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return last_error();
    PosixFile in_file(in);
    struct stat st {};
    if (::fstat(in, &st) != 0) return last_error();
    const mode_t mode = st.st_mode & 0777;
    // Only a new file: O_EXCL also refuses a link at the target, live or
    // dangling, which would send the new bytes elsewhere.
    int out = ::open(native(to).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (out < 0) return last_error();
    PosixFile out_file(out);
    Status copied = copy_contents(in, out);
    if (!copied.ok()) return copied;
    if (::fchmod(out, mode) != 0) return last_error();
    // The source's last-write time, as CopyFileW keeps it: what a recovery
    // recognises the copy by (see FileId::stamp).
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    if (::futimens(out, times) != 0) return last_error();
    // Only a hint, and only for big files: the flush before the commit point
    // then waits for less. Started for every small file it costs more than it
    // saves (measured with bench/flush_modes.py).
    if (st.st_size >= kEarlyWriteBackBytes)
      (void)::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
    return success();
  }

  using Platform::write_durably;
  Status write_durably(const Path& p, const NextPiece& next) override {
    int fd = ::open(native(p).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return last_error();
    PosixFile file(fd);
    // Each piece is written before the next is asked for, so its bytes need to last only until
    // then. If the first piece is empty the file ends up empty, and is still flushed.
    for (std::string_view piece = next(); !piece.empty(); piece = next()) {
      Status written = write_all(file, piece.data(), piece.size());
      if (!written.ok()) return written;
    }
    // This covers the data and the size needed to read it back, but not the name of a newly
    // created file; that takes flush_directory on its directory.
    if (::fdatasync(fd) != 0) return last_error();
    return success();
  }
  Status flush_directory(const Path& dir) override {
    int fd = ::open(native(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    PosixFile file(fd);
    if (::fsync(fd) != 0) return last_error();
    return success();
  }
  Status flush_files(const PathList& files) override {
    // Devices already synced. For 3000 files on two file systems there are 3000 stat calls but
    // only two syncfs calls, each through the first file found on its device.
    std::vector<dev_t> flushed;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string name = native(files[i]);
      struct stat st {};
      if (::stat(name.c_str(), &st) != 0) return last_error();
      if (std::find(flushed.begin(), flushed.end(), st.st_dev) != flushed.end()) continue;
      int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return last_error();
      PosixFile file(fd);
      if (::syncfs(fd) != 0) return last_error();
      flushed.push_back(st.st_dev);
    }
    return success();
  }

  std::uint64_t now_ms() override {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // 12 s and 345678901 ns give 12345; the rest of a millisecond is cut off.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  }
  void sleep_ms(std::uint32_t ms) override {
    // 1500 ms become 1 s and 500000000 ns, as tv_nsec must stay below one second.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep stores the time left in `ts`, so the next round sleeps only the
    // remainder.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }

  Status random_bytes(std::uint8_t* out, std::size_t size) override {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::getrandom(out + got, size - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return last_error();
      got += static_cast<std::size_t>(n);
    }
    return success();
  }

 private:
  // Tries the deepest directory first and goes up only on ENOENT. For "/a/b/c" where only "/a"
  // exists, c fails, the recursion creates "/a/b", and the second mkdir creates c. When all of it
  // exists, one mkdir and one stat are enough.
  static Status make_dirs(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0777) == 0) return success();
    const int err = errno;
    if (err == EEXIST) {
      // stat follows links, so a link to a directory passes as an existing directory.
      struct stat st {};
      if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return success();
      return os_error(err);
    }
    if (err != ENOENT) return os_error(err);
    const std::size_t slash = dir.find_last_of('/');
    // No parent is left to create: the text is a single component, or its parent is the root.
    if (slash == std::string::npos || slash == 0) return os_error(err);
    Status parent = make_dirs(dir.substr(0, slash));
    if (!parent.ok()) return parent;
    if (::mkdir(dir.c_str(), 0777) == 0) return success();
    // Another process may have created the directory since the first try, which is success as
    // well.
    const int again = errno;
    struct stat st {};
    if (again == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return success();
    return os_error(again);
  }

  std::vector<std::string> argv_;
};

}  // namespace

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

Platform& system_platform(int argc, char** argv) {
  // Built on the first call, so the arguments of later calls have no effect, and kept until the
  // program ends, so the reference stays valid.
  static PosixPlatform platform(argc, argv);
  return platform;
}

}  // namespace bm
