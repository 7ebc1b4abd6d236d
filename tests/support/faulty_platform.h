// Test doubles at the platform seam.
//
// FaultyPlatform wraps a real Platform and forwards every call, except that a
// test can make chosen calls fail with a chosen OS error (the Nth rename, every
// copy to one path, ...), can record the calls it receives, and can replace the
// clock with a fake one that sleep_ms() advances. It can also stop the run at
// the Nth call that changes the file system, as a killed process or a power
// cut would: that call and every later one change nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace bm::test {

enum class Op {
  kStartProcess,
  kOpenRead,
  kOpenReadLocked,
  kCreateFile,
  kOpenLog,
  kLockFile,
  kProbeWrite,
  kFileId,
  kCreateDirectories,
  kCreateDirectoryExclusive,
  kListDirectory,
  kRemoveTree,
  kRenameReplace,
  kDeleteFile,
  kCopyFile,
  kWriteDurably,
  kFlushDirectory,
  kFlushFiles,
  kOpenWrite,
  kVolumeSpace,
  // A write through a file that create_file or open_write gave (not
  // recorded among calls()); `path` is the file's.
  kFileWrite,
  kProbeLock,
};

// The error a failing call gives: the OS text for `code`, with `kind`.
Error injected_error(int code, ErrorKind kind = ErrorKind::kOther);

class FaultyPlatform : public Platform {
 public:
  explicit FaultyPlatform(Platform& base) : base_(base) {}

  // Decides, before each call is forwarded, whether it fails instead. `path`
  // is the call's first path (`from` for rename and copy); `nth` counts the
  // calls of that Op so far, this one included (1-based).
  using Hook = std::function<std::optional<Error>(Op op, const Path& path, int nth)>;
  void set_hook(Hook hook) { hook_ = std::move(hook); }

  // Fails the nth call of `op` (and every later one when `persistent`).
  void fail_nth(Op op, int nth, int code, bool persistent = false,
                ErrorKind kind = ErrorKind::kOther);
  // Fails every call of `op` whose first path has exactly this text.
  void fail_path(Op op, const std::string& path_text, int code, ErrorKind kind = ErrorKind::kOther);

  // Gives file_id() a chosen identity for some paths, as a second volume
  // would: a file there may carry the index of a file on the first.
  using IdHook = std::function<std::optional<FileId>(const Path& path)>;
  void set_file_id_hook(IdHook hook) { id_hook_ = std::move(hook); }

  // Gives volume_space() a chosen answer for some paths, as a fuller or
  // another volume would.
  using SpaceHook = std::function<std::optional<VolumeSpace>(const Path& path)>;
  void set_volume_space_hook(SpaceHook hook) { space_hook_ = std::move(hook); }

  // From now on now_ms() reads a fake clock that only sleep_ms() advances.
  void use_fake_clock(std::uint64_t start_ms = 0) { fake_now_ = start_ms; }
  std::vector<std::uint32_t> sleeps() const { return sleeps_; }

  // Stops the run at the nth call that changes the file system (1-based,
  // counted over every kind, writes through files from create_file
  // included): that call and every later one have no effect and fail. A copy
  // stopped there leaves an empty target and a durable write half its bytes,
  // as a process killed inside them would.
  void crash_at(int nth) { crash_at_ = nth; }
  bool crashed() const { return crashed_; }
  // From now on flushes change nothing but still count as changes: a sweep
  // of stopped runs needs no stable storage and runs many times faster.
  void skip_flushes() { skip_flushes_ = true; }
  // The calls that changed or would have changed the file system so far.
  int mutations() const { return mutations_; }

  int count(Op op) const;
  // One line per forwarded or failed call, e.g. "rename_replace a -> b".
  const std::vector<std::string>& calls() const { return calls_; }

  // From now on names below `root` are found without regard to ASCII letter
  // case, as on a volume that ignores case: each name of a path that exists
  // in another spelling is taken as it exists, before the call is forwarded.
  // The calls are recorded as made.
  void ignore_case_below(Path root) { case_root_ = std::move(root); }

  // The argv that arguments() reads as the POSIX layer does, in place of
  // the real arguments.
  void set_arguments(std::vector<std::string> args) { arguments_ = std::move(args); }
  // Environment overrides; a nullopt value makes the variable unset.
  void set_env(const std::string& name, std::optional<std::string> value) { env_[name] = value; }
  void set_temp_dir(Path p) { temp_dir_ = std::move(p); }
  void set_process_id(std::uint32_t pid) { pid_ = pid; }
  // From now on exactly these processes exist, with this process's own id
  // (fake or real) always among them.
  void set_live_processes(std::set<std::uint32_t> pids) { live_ = std::move(pids); }

  Result<std::vector<std::string>> arguments() override;
  std::uint32_t process_id() override;
  std::optional<std::string> env(const std::string& name) override;
  Result<Path> temp_dir() override;
  Status start_process(const Path& exe) override;
  bool process_exists(std::uint32_t pid) override;
  Result<std::unique_ptr<File>> open_read(const Path& p) override;
  Result<std::unique_ptr<File>> open_read_locked(const Path& p) override;
  Result<std::unique_ptr<File>> create_file(const Path& p, std::uint32_t posix_mode) override;
  Result<std::unique_ptr<File>> open_write(const Path& p) override;
  Result<std::unique_ptr<File>> open_log(const Path& p) override;
  // Not counted as a change: an empty lock file alters no build.
  Result<std::unique_ptr<File>> lock_file(const Path& p) override;
  Result<LockState> probe_lock(const Path& p) override;
  Status probe_write(const Path& exe) override;
  FileKind query(const Path& p) override;
  std::optional<EntryKind> entry_kind(const Path& p) override;
  std::uint32_t posix_mode(const Path& p) override { return base_.posix_mode(spelled(p)); }
  Result<FileId> file_id(const Path& p) override;
  Status create_directories(const Path& p) override;
  Status create_directory_exclusive(const Path& p) override;
  Result<std::vector<DirEntry>> list_directory(const Path& p) override;
  Status remove_tree(const Path& p) override;
  Status rename_replace(const Path& from, const Path& to) override;
  Status delete_file(const Path& p) override;
  Status copy_file(const Path& from, const Path& to) override;
  using Platform::write_durably;
  Status write_durably(const Path& p, const NextPiece& next) override;
  Status flush_directory(const Path& dir) override;
  Status flush_files(const PathList& files) override;
  Result<VolumeSpace> volume_space(const Path& p) override;
  std::uint64_t now_ms() override;
  void sleep_ms(std::uint32_t ms) override;
  Status random_bytes(std::uint8_t* out, std::size_t size) override {
    return base_.random_bytes(out, size);
  }

 private:
  // Counts and records the call; gives the injected error, if any.
  std::optional<Error> enter(Op op, const std::string& name, const Path& path,
                             const std::string& detail = "");

  // `p` spelled as the file system holds it (see ignore_case_below).
  Path spelled(const Path& p);

  // Counts a call that changes the file system; false once the run has
  // stopped (this call included).
  bool mutate();
  // Whether files that create_file and open_write give must be wrapped, to
  // stop or fail their writes.
  bool watches_writes() const { return crash_at_ != 0 || static_cast<bool>(hook_); }
  std::optional<Error> write_fault(const Path& p);
  friend class CrashableFile;

  Platform& base_;
  // Guards the counts, the call log and the stop: the publisher calls from
  // several worker threads at once.
  std::mutex mutex_;
  int crash_at_ = 0;
  int mutations_ = 0;
  bool crashed_ = false;
  bool skip_flushes_ = false;
  Hook hook_;
  IdHook id_hook_;
  SpaceHook space_hook_;
  std::map<Op, int> counts_;
  std::vector<std::string> calls_;
  std::optional<std::uint64_t> fake_now_;
  std::vector<std::uint32_t> sleeps_;
  std::optional<std::vector<std::string>> arguments_;
  std::map<std::string, std::optional<std::string>> env_;
  std::optional<Path> temp_dir_;
  std::optional<std::uint32_t> pid_;
  std::optional<std::set<std::uint32_t>> live_;
  std::optional<Path> case_root_;
};

}  // namespace bm::test
