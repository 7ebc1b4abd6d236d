/*
 * Wraps another platform for tests: calls are forwarded to it, but can be made to fail, be
 * answered from values a test has set, or stop the run at a chosen change. A watched operation
 * first goes through enter(), which counts and records it and asks the hook for an error. One that
 * changes the disk then goes through mutate(), which numbers the changes and remembers the stop.
 * Only after that is the base called, with the path respelled where a case root is set. Files
 * opened for writing can be wrapped, so that their writes meet the same hook and the same stop.
 */
#include "support/faulty_platform.h"

#include "base/arguments.h"
#include "base/path_rules.h"
#include "base/text.h"

namespace bm::test {

// The text comes from `code` and the kind from the caller; nothing matches one to the other, so a
// test of code that looks at the kind must pass it.
Error injected_error(int code, ErrorKind kind) { return Error{os_error_text(code), kind}; }

namespace {

// Stands for a killed process: the code under test runs on, but changes that go through mutate()
// are refused with this error.
Error stopped() { return Error{"the process was stopped"}; }

}  // namespace

// A file whose writes count as changes, so that a run can stop between two
// of them.
class CrashableFile final : public File {
 public:
  // Keeps a reference to the platform, which must outlive the file, and the path as the caller
  // spelled it, which is what hooks compare with.
  CrashableFile(FaultyPlatform& os, std::unique_ptr<File> base, Path path)
      : os_(os), base_(std::move(base)), path_(std::move(path)) {}
  Result<std::size_t> read(void* buffer, std::size_t size) override {
    return base_->read(buffer, size);
  }
  Result<std::size_t> write(const void* data, std::size_t size) override {
    // The hook goes first, so a write it fails is not numbered as a change.
    if (auto e = os_.write_fault(path_)) return *e;
    // With `crash_at_` at 0, writes are left out of the count of changes.
    if (os_.crash_at_ != 0 && !os_.mutate()) return stopped();
    return base_->write(data, size);
  }
  Status seek(std::uint64_t offset) override { return base_->seek(offset); }
  Result<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size) override {
    return base_->read_at(offset, buffer, size);
  }
  Result<std::uint64_t> size() override { return base_->size(); }
  Result<FileStamp> stamp() override { return base_->stamp(); }

 private:
  FaultyPlatform& os_;
  std::unique_ptr<File> base_;
  Path path_;
};

// Numbers writes over all wrapped files together, so a rule for the third write means the third of
// the run, not of one file. Unlike enter(), it adds nothing to the list of calls.
std::optional<Error> FaultyPlatform::write_fault(const Path& p) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int nth = ++counts_[Op::kFileWrite];
  if (!hook_) return std::nullopt;
  return hook_(Op::kFileWrite, p, nth);
}

// With `crash_at_` 3, changes 1 and 2 return true and the third and all later ones false. The
// count goes on after the stop, so `mutations_ == crash_at_` holds only for the change that was
// cut off; copy_file and write_durably rely on this to leave a half-written file just once.
bool FaultyPlatform::mutate() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++mutations_;
  if (crash_at_ > 0 && mutations_ >= crash_at_) crashed_ = true;
  return !crashed_;
}

// Rules stack: the new hook holds a copy of the previous one and asks it when its own rule does
// not match, so the latest rule wins. With `nth` 2 only the second call of `op` fails; with
// `persistent`, the third and later ones as well.
void FaultyPlatform::fail_nth(Op op, int nth, int code, bool persistent, ErrorKind kind) {
  Hook previous = hook_;
  hook_ = [=](Op o, const Path& p, int n) -> std::optional<Error> {
    if (o == op && (n == nth || (persistent && n > nth))) return injected_error(code, kind);
    return previous ? previous(o, p, n) : std::nullopt;
  };
}

// Compares the text as the caller spelled it, before spelled() changes it. For a rename or a copy
// that is the source, so a rule naming the target does not match.
void FaultyPlatform::fail_path(Op op, const std::string& path_text, int code, ErrorKind kind) {
  Hook previous = hook_;
  hook_ = [=](Op o, const Path& p, int n) -> std::optional<Error> {
    if (o == op && p.text() == path_text) return injected_error(code, kind);
    return previous ? previous(o, p, n) : std::nullopt;
  };
}

// Gives names under the case root the spelling they have on disk, so that a case-sensitive base
// finds them in any ASCII case. With root /r and a file Data/a.pak, /r/DATA/A.PAK becomes
// /r/Data/a.pak, and /r/data/new.txt becomes /r/Data/new.txt. It lists through the base, so these
// look-ups are neither counted nor made to fail.
Path FaultyPlatform::spelled(const Path& p) {
  if (!case_root_) return p;
  const std::string& root = case_root_->text();
  const std::string& text = p.text();
  // The separator test keeps a neighbour such as /root2/x out of the root /root.
  if (text.size() <= root.size() || text.compare(0, root.size(), root) != 0 ||
      !is_separator(text[root.size()])) {
    return p;
  }
  Path out = *case_root_;
  std::size_t start = root.size() + 1;
  bool exists = true;
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    std::string name = text.substr(start, end - start);
    if (exists && !name.empty()) {
      Result<std::vector<DirEntry>> entries = base_.list_directory(out);
      // A name not found, or a folder that cannot be listed, ends the search: what lies below is
      // taken as the caller wrote it.
      exists = false;
      if (entries.ok()) {
        for (const DirEntry& e : entries.value()) {
          if (equal_ignoring_ascii_case(e.name, name)) {
            name = e.name;
            exists = true;
            break;
          }
        }
      }
    }
    // Doubled and trailing separators give empty names, which are dropped.
    if (!name.empty()) out = out.join(name);
    start = end + 1;
  }
  return out;
}

int FaultyPlatform::count(Op op) const {
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}

// Counts and records before it asks the hook, so a call that is made to fail still appears in
// both. The hook runs with the mutex held: it must not call a watched operation of this same
// platform, which would lock the mutex again.
std::optional<Error> FaultyPlatform::enter(Op op, const std::string& name, const Path& path,
                                           const std::string& detail) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int nth = ++counts_[op];
  calls_.push_back(name + " " + path.text() + detail);
  if (!hook_) return std::nullopt;
  return hook_(op, path, nth);
}

Result<std::vector<std::string>> FaultyPlatform::arguments() {
  if (arguments_) return arguments_from_argv(*arguments_);
  return base_.arguments();
}
std::uint32_t FaultyPlatform::process_id() { return pid_ ? *pid_ : base_.process_id(); }
std::optional<std::string> FaultyPlatform::env(const std::string& name) {
  auto it = env_.find(name);
  return it != env_.end() ? it->second : base_.env(name);
}
Result<Path> FaultyPlatform::temp_dir() { return temp_dir_ ? *temp_dir_ : base_.temp_dir(); }

Status FaultyPlatform::start_process(const Path& exe) {
  if (auto e = enter(Op::kStartProcess, "start_process", exe)) return *e;
  return base_.start_process(exe);
}
bool FaultyPlatform::process_exists(std::uint32_t pid) {
  // The run's own number is alive even when the set of live processes leaves it out.
  if (pid == process_id()) return true;
  if (live_) return live_->count(pid) != 0;
  return base_.process_exists(pid);
}
Result<std::unique_ptr<File>> FaultyPlatform::open_read(const Path& p) {
  if (auto e = enter(Op::kOpenRead, "open_read", p)) return *e;
  return base_.open_read(spelled(p));
}
Result<std::unique_ptr<File>> FaultyPlatform::open_read_locked(const Path& p) {
  if (auto e = enter(Op::kOpenReadLocked, "open_read_locked", p)) return *e;
  return base_.open_read_locked(spelled(p));
}
Result<std::unique_ptr<File>> FaultyPlatform::create_file(const Path& p, std::uint32_t mode) {
  if (auto e = enter(Op::kCreateFile, "create_file", p)) return *e;
  if (!mutate()) return stopped();
  Result<std::unique_ptr<File>> file = base_.create_file(spelled(p), mode);
  // Unless writes are watched, the base's own file is handed out, and its writes reach neither the
  // hook nor the count of changes.
  if (!file.ok() || !watches_writes()) return file;
  return std::unique_ptr<File>(std::make_unique<CrashableFile>(*this, std::move(file.value()), p));
}
Result<std::unique_ptr<File>> FaultyPlatform::open_write(const Path& p) {
  if (auto e = enter(Op::kOpenWrite, "open_write", p)) return *e;
  if (!mutate()) return stopped();
  Result<std::unique_ptr<File>> file = base_.open_write(p);
  if (!file.ok() || !watches_writes()) return file;
  return std::unique_ptr<File>(std::make_unique<CrashableFile>(*this, std::move(file.value()), p));
}
Result<std::unique_ptr<File>> FaultyPlatform::open_log(const Path& p) {
  if (auto e = enter(Op::kOpenLog, "open_log", p)) return *e;
  return base_.open_log(p);
}
Result<std::unique_ptr<File>> FaultyPlatform::lock_file(const Path& p) {
  if (auto e = enter(Op::kLockFile, "lock_file", p)) return *e;
  // Taking a lock is not numbered as a change, yet it fails once the run has stopped.
  if (crashed_) return stopped();
  return base_.lock_file(spelled(p));
}
Result<LockState> FaultyPlatform::probe_lock(const Path& p) {
  if (auto e = enter(Op::kProbeLock, "probe_lock", p)) return *e;
  return base_.probe_lock(spelled(p));
}
Status FaultyPlatform::probe_write(const Path& exe) {
  if (auto e = enter(Op::kProbeWrite, "probe_write", exe)) return *e;
  return base_.probe_write(spelled(exe));
}
FileKind FaultyPlatform::query(const Path& p) { return base_.query(spelled(p)); }
std::optional<EntryKind> FaultyPlatform::entry_kind(const Path& p) {
  return base_.entry_kind(spelled(p));
}
Result<FileId> FaultyPlatform::file_id(const Path& p) {
  if (auto e = enter(Op::kFileId, "file_id", p)) return *e;
  if (id_hook_) {
    if (std::optional<FileId> id = id_hook_(p)) return *id;
  }
  return base_.file_id(spelled(p));
}
Result<VolumeSpace> FaultyPlatform::volume_space(const Path& p) {
  if (auto e = enter(Op::kVolumeSpace, "volume_space", p)) return *e;
  // The hook may answer for some paths and return nothing for others, which then get the base's
  // figures.
  if (space_hook_) {
    if (std::optional<VolumeSpace> space = space_hook_(p)) return *space;
  }
  return base_.volume_space(spelled(p));
}
Status FaultyPlatform::create_directories(const Path& p) {
  if (auto e = enter(Op::kCreateDirectories, "create_directories", p)) return *e;
  if (!mutate()) return stopped();
  return base_.create_directories(spelled(p));
}
Status FaultyPlatform::create_directory_exclusive(const Path& p) {
  if (auto e = enter(Op::kCreateDirectoryExclusive, "create_directory_exclusive", p)) return *e;
  if (!mutate()) return stopped();
  return base_.create_directory_exclusive(spelled(p));
}
Result<std::vector<DirEntry>> FaultyPlatform::list_directory(const Path& p) {
  if (auto e = enter(Op::kListDirectory, "list_directory", p)) return *e;
  return base_.list_directory(spelled(p));
}
Status FaultyPlatform::remove_tree(const Path& p) {
  if (auto e = enter(Op::kRemoveTree, "remove_tree", p)) return *e;
  if (!mutate()) return stopped();
  return base_.remove_tree(spelled(p));
}
Status FaultyPlatform::rename_replace(const Path& from, const Path& to) {
  if (auto e = enter(Op::kRenameReplace, "rename_replace", from, " -> " + to.text())) return *e;
  if (!mutate()) return stopped();
  return base_.rename_replace(spelled(from), spelled(to));
}
Status FaultyPlatform::delete_file(const Path& p) {
  if (auto e = enter(Op::kDeleteFile, "delete_file", p)) return *e;
  if (!mutate()) return stopped();
  return base_.delete_file(spelled(p));
}
Status FaultyPlatform::copy_file(const Path& from, const Path& to) {
  if (auto e = enter(Op::kCopyFile, "copy_file", from, " -> " + to.text())) return *e;
  if (mutate()) return base_.copy_file(spelled(from), spelled(to));
  // Only the copy at which the run stops leaves a torn target, 5 bytes of a source of 10. It is
  // made through the base, so it adds no calls or changes of its own, and its errors are dropped
  // because the stop is what gets reported.
  if (mutations_ == crash_at_) {  // cut short: the first half of the bytes
    Result<std::string> bytes = read_whole_file(base_, spelled(from));
    Result<std::unique_ptr<File>> file = base_.create_file(spelled(to), 0644);
    if (bytes.ok() && file.ok()) {
      (void)write_all(*file.value(), bytes.value().data(), bytes.value().size() / 2).ok();
    }
  }
  return stopped();
}
Status FaultyPlatform::write_durably(const Path& p, const NextPiece& next) {
  if (auto e = enter(Op::kWriteDurably, "write_durably", p)) return *e;
  // Gathered whole, so that a stop can cut the text in half.
  std::string text;
  // An empty piece ends the text. Each one is copied before the next is asked for.
  for (std::string_view piece = next(); !piece.empty(); piece = next()) text += piece;
  const std::string_view bytes = text;
  // mutate() has to stand first: the write must count as a change even when flushes are skipped.
  if (mutate() && !skip_flushes_) return base_.write_durably(spelled(p), bytes);
  // Not stopped means that flushes are skipped: the text is written whole, but without the durable
  // write.
  if (!crashed_) {
    Result<std::unique_ptr<File>> file = base_.create_file(spelled(p), 0644);
    if (!file.ok()) return file.error_value();
    return write_all(*file.value(), bytes.data(), bytes.size());
  }
  if (mutations_ == crash_at_) {  // cut short
    Result<std::unique_ptr<File>> file = base_.create_file(spelled(p), 0644);
    if (file.ok()) (void)write_all(*file.value(), bytes.data(), bytes.size() / 2).ok();
  }
  return stopped();
}
Status FaultyPlatform::flush_directory(const Path& dir) {
  if (auto e = enter(Op::kFlushDirectory, "flush_directory", dir)) return *e;
  if (!mutate()) return stopped();
  // A skipped flush has already been numbered, so the same stop number hits the same change with
  // or without flushes.
  if (skip_flushes_) return success();
  return base_.flush_directory(spelled(dir));
}
Status FaultyPlatform::flush_files(const PathList& files) {
  // Only the first file stands for the list in the record and for the hook, so a fail_path rule on
  // a later file does not match.
  const Path first = files.empty() ? Path("") : files[0];
  if (auto e = enter(Op::kFlushFiles, "flush_files", first,
                     " (" + std::to_string(files.size()) + " files)")) {
    return *e;
  }
  if (!mutate()) return stopped();
  if (skip_flushes_) return success();
  if (!case_root_) return base_.flush_files(files);
  return base_.flush_files(
      PathList(files.size(), [this, &files](std::size_t i) { return spelled(files[i]); }));
}
std::uint64_t FaultyPlatform::now_ms() { return fake_now_ ? *fake_now_ : base_.now_ms(); }
void FaultyPlatform::sleep_ms(std::uint32_t ms) {
  // Recorded with either clock. With a fake one the wait only moves the time, from 1000 to 1250
  // for 250 ms, so a loop that waits on now_ms() still comes to its end.
  sleeps_.push_back(ms);
  if (fake_now_) {
    *fake_now_ += ms;
    return;
  }
  base_.sleep_ms(ms);
}

}  // namespace bm::test
