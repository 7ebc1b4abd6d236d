// The whole updater, timed: where an update's time goes, phase by phase (the
// time between the log lines that end each phase) and by kind of system call
// (the time spent in the platform's operations of each kind, summed over the
// run). bench/run.sh prints both beside the same bytes through the tools that
// set each phase's floor. With BENCH_NO_FLUSH=1 every flush is left out, as
// in bench_update_noflush.
//
// usage: bench_update_phases (the updater's eight arguments); the table goes
// to stderr when the run ends.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/run.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// The values index the arrays in Times and the name table below, so both must keep the same order.
// kKinds stays last because it is the count: a new kind goes before it, with its name at the same
// position in kKindNames, or the table would hold a null name.
enum Kind { kRead, kWrite, kCopy, kRename, kDelete, kRemoveTree, kMetadata, kFlush, kKinds };
constexpr const char* kKindNames[kKinds] = {
    "read (archive, staged files)", "create and write (staging)",
    "copy (staging to install)",    "rename (backups)",
    "delete (backups, stale)",      "remove tree (staging)",
    "metadata (stat, mkdir, list)", "flush"};

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// spent and calls are indexed by Kind; lines holds the finished log lines in the order written,
// each with its time.
struct Times {
  Clock::duration spent[kKinds] = {};
  long calls[kKinds] = {};
  std::vector<std::pair<Clock::time_point, std::string>> lines;
  Clock::time_point start = Clock::now();
};
// Shared by Timed, LogFile and print_times. As a global it is built before main runs, so its start
// time also covers the set-up in main.
Times times;

// Adds the time of one call to its kind.
class Timed {
 public:
  explicit Timed(Kind kind) : kind_(kind), start_(Clock::now()) {}
  // Runs after the return expression of the enclosing method has been evaluated, so the whole
  // forwarded call is measured, and failed calls count like successful ones.
  ~Timed() {
    times.spent[kind_] += Clock::now() - start_;
    ++times.calls[kind_];
  }
  // A copy would add the same interval a second time when it is destroyed.
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  Kind kind_;
  Clock::time_point start_;
};

// A file whose reads, writes and close count for `kind`.
class TimedFile final : public bm::File {
 public:
  TimedFile(std::unique_ptr<bm::File> inner, Kind kind) : inner_(std::move(inner)), kind_(kind) {}
  // The inner file is closed here by hand while t is still alive. Left to the member's own
  // destruction, the close would happen after t had ended and its time would be lost. Each close
  // therefore adds one to the kind's calls.
  ~TimedFile() override {
    const Timed t(kind_);
    inner_.reset();
  }
  bm::Result<std::size_t> read(void* buffer, std::size_t size) override {
    const Timed t(kind_);
    return inner_->read(buffer, size);
  }
  bm::Result<std::size_t> write(const void* data, std::size_t size) override {
    const Timed t(kind_);
    return inner_->write(data, size);
  }
  bm::Status seek(std::uint64_t offset) override {
    const Timed t(kind_);
    return inner_->seek(offset);
  }
  // Forwarded so that the inner file's own positional read is the one measured, and counted once.
  bm::Result<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size) override {
    const Timed t(kind_);
    return inner_->read_at(offset, buffer, size);
  }
  // size and stamp are passed on untimed: their cost shows in the phases but under no kind.
  bm::Result<std::uint64_t> size() override { return inner_->size(); }
  bm::Result<bm::FileStamp> stamp() override { return inner_->stamp(); }

 private:
  std::unique_ptr<bm::File> inner_;
  Kind kind_;
};

// An error passes through unchanged; a file is wrapped, taking ownership, so that its later reads,
// writes, seeks and close count for the kind chosen when it was opened.
bm::Result<std::unique_ptr<bm::File>> timed(bm::Result<std::unique_ptr<bm::File>> file, Kind kind) {
  if (!file.ok()) return file;
  return std::unique_ptr<bm::File>(std::make_unique<TimedFile>(std::move(file.value()), kind));
}

// The log's lines, each with the time it was written: a phase ends with its
// line.
class LogFile final : public bm::File {
 public:
  explicit LogFile(std::unique_ptr<bm::File> inner) : inner_(std::move(inner)) {}
  bm::Result<std::size_t> read(void* buffer, std::size_t size) override {
    return inner_->read(buffer, size);
  }
  // Collects bytes until a newline completes a line, since a write may carry part of a line or
  // several. After "abc" and then "d\nef", the line "abcd" is recorded and "ef" waits in partial_.
  bm::Result<std::size_t> write(const void* data, std::size_t size) override {
    partial_.append(static_cast<const char*>(data), size);
    for (std::size_t end = partial_.find('\n'); end != std::string::npos;
         end = partial_.find('\n')) {
      // The time is taken before the line reaches the real log, so the cost of that write falls
      // into the next phase.
      times.lines.emplace_back(Clock::now(), partial_.substr(0, end));
      partial_.erase(0, end + 1);
    }
    return inner_->write(data, size);
  }
  bm::Status seek(std::uint64_t offset) override { return inner_->seek(offset); }
  bm::Result<std::uint64_t> size() override { return inner_->size(); }

 private:
  std::unique_ptr<bm::File> inner_;
  // Text after the last newline seen; it is recorded only once its newline arrives.
  std::string partial_;
};

class TimedPlatform final : public bm::Platform {
 public:
  TimedPlatform(bm::Platform& base, bool flush) : base_(base), flush_(flush) {}

  bm::Result<std::vector<std::string>> arguments() override { return base_.arguments(); }
  std::uint32_t process_id() override { return base_.process_id(); }
  std::optional<std::string> env(const std::string& name) override { return base_.env(name); }
  bm::Result<bm::Path> temp_dir() override { return base_.temp_dir(); }
  bm::Status start_process(const bm::Path& exe) override { return base_.start_process(exe); }
  bool process_exists(std::uint32_t pid) override { return base_.process_exists(pid); }
  // t covers the open itself as one call; the file handed back then times its own operations, so
  // one file read adds several calls to the kind.
  bm::Result<std::unique_ptr<bm::File>> open_read(const bm::Path& p) override {
    const Timed t(kRead);
    return timed(base_.open_read(p), kRead);
  }
  bm::Result<std::unique_ptr<bm::File>> open_read_locked(const bm::Path& p) override {
    const Timed t(kRead);
    return timed(base_.open_read_locked(p), kRead);
  }
  bm::Result<std::unique_ptr<bm::File>> create_file(const bm::Path& p,
                                                    std::uint32_t posix_mode) override {
    const Timed t(kWrite);
    return timed(base_.create_file(p, posix_mode), kWrite);
  }
  // Lock files are neither timed nor wrapped, so they appear only in the phases and the whole run.
  bm::Result<std::unique_ptr<bm::File>> lock_file(const bm::Path& p) override {
    return base_.lock_file(p);
  }
  bm::Result<bm::LockState> probe_lock(const bm::Path& p) override { return base_.probe_lock(p); }
  // The log gets a LogFile rather than a TimedFile: its lines mark the phases, and its writes
  // count for no kind.
  bm::Result<std::unique_ptr<bm::File>> open_log(const bm::Path& p) override {
    bm::Result<std::unique_ptr<bm::File>> file = base_.open_log(p);
    if (!file.ok()) return file;
    return std::unique_ptr<bm::File>(std::make_unique<LogFile>(std::move(file.value())));
  }
  bm::Status probe_write(const bm::Path& exe) override { return base_.probe_write(exe); }
  bm::FileKind query(const bm::Path& p) override {
    const Timed t(kMetadata);
    return base_.query(p);
  }
  std::uint32_t posix_mode(const bm::Path& p) override {
    const Timed t(kMetadata);
    return base_.posix_mode(p);
  }
  std::optional<bm::EntryKind> entry_kind(const bm::Path& p) override {
    const Timed t(kMetadata);
    return base_.entry_kind(p);
  }
  bm::Result<bm::FileId> file_id(const bm::Path& p) override {
    const Timed t(kMetadata);
    return base_.file_id(p);
  }
  bm::Status create_directories(const bm::Path& p) override {
    const Timed t(kMetadata);
    return base_.create_directories(p);
  }
  bm::Status create_directory_exclusive(const bm::Path& p) override {
    const Timed t(kMetadata);
    return base_.create_directory_exclusive(p);
  }
  bm::Result<std::vector<bm::DirEntry>> list_directory(const bm::Path& p) override {
    const Timed t(kMetadata);
    return base_.list_directory(p);
  }
  bm::Status remove_tree(const bm::Path& p) override {
    const Timed t(kRemoveTree);
    return base_.remove_tree(p);
  }
  bm::Status rename_replace(const bm::Path& from, const bm::Path& to) override {
    const Timed t(kRename);
    return base_.rename_replace(from, to);
  }
  bm::Status delete_file(const bm::Path& p) override {
    const Timed t(kDelete);
    return base_.delete_file(p);
  }
  bm::Status copy_file(const bm::Path& from, const bm::Path& to) override {
    const Timed t(kCopy);
    return base_.copy_file(from, to);
  }
  using bm::Platform::write_durably;
  // The whole operation counts as flush, including creating the file, writing it and the time
  // next() takes to supply the pieces. Without flushing, the file comes from base_.create_file and
  // not from this class's create_file, so the same writes are not counted a second time under
  // kWrite.
  bm::Status write_durably(const bm::Path& p, const NextPiece& next) override {
    const Timed t(kFlush);
    if (flush_) return base_.write_durably(p, next);
    bm::Result<std::unique_ptr<bm::File>> file = base_.create_file(p, 0644);
    if (!file.ok()) return file.error_value();
    for (std::string_view piece = next(); !piece.empty(); piece = next()) {
      bm::Status written = bm::write_all(*file.value(), piece.data(), piece.size());
      if (!written.ok()) return written;
    }
    return bm::success();
  }
  // The timer runs even when flushing is off, so the table still shows how many flushes were asked
  // for, at almost no time.
  bm::Status flush_directory(const bm::Path& dir) override {
    const Timed t(kFlush);
    return flush_ ? base_.flush_directory(dir) : bm::success();
  }
  bm::Status flush_files(const bm::PathList& files) override {
    const Timed t(kFlush);
    return flush_ ? base_.flush_files(files) : bm::success();
  }
  bm::Result<bm::VolumeSpace> volume_space(const bm::Path& p) override {
    const Timed t(kMetadata);
    return base_.volume_space(p);
  }
  std::uint64_t now_ms() override { return base_.now_ms(); }
  void sleep_ms(std::uint32_t ms) override { base_.sleep_ms(ms); }

 private:
  bm::Platform& base_;
  bool flush_;
};

// A phase is named by the label of the log line that ends it.
std::string label_of(std::string_view line) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  // Keeps what stands before the first colon: "  staged: 12 files" gives "staged". A line without
  // a colon is its own label.
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) line = line.substr(0, colon);
  return std::string(line);
}

void print_times() {
  std::fprintf(stderr, "phases (each ends with its log line)\n");
  Clock::time_point at = times.start;
  std::string last;
  double phase = 0;
  const auto flush_phase = [&] {
    // Phases under half a millisecond would print as 0.000 and are dropped. The empty test skips
    // the first call, when no phase has been gathered yet.
    if (!last.empty() && phase >= 0.0005)
      std::fprintf(stderr, "  %-28s %8.3f s\n", last.c_str(), phase);
  };
  for (const auto& [when, line] : times.lines) {
    const std::string label = label_of(line);
    const double d = seconds_of(when - at);
    at = when;
    // Repeated lines (one per stale file) make one phase.
    if (label == last) {
      phase += d;
      continue;
    }
    flush_phase();
    last = label;
    phase = d;
  }
  // The loop prints a phase only when the label changes, so the last one is still pending here.
  flush_phase();
  // Can exceed the sum of the rows above, since it includes the dropped phases and the time after
  // the last log line.
  std::fprintf(stderr, "  %-28s %8.3f s\n", "whole run", seconds_of(Clock::now() - times.start));
  std::fprintf(stderr, "system calls by kind\n");
  for (int k = 0; k < kKinds; ++k) {
    std::fprintf(stderr, "  %-28s %8.3f s %8ld calls\n", kKindNames[k], seconds_of(times.spent[k]),
                 times.calls[k]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* no_flush = std::getenv("BENCH_NO_FLUSH");
  // Flushing is left out only when the variable is exactly "1"; unset or holding another value, it
  // stays on.
  TimedPlatform os(bm::system_platform(argc, argv),
                   /*flush=*/no_flush == nullptr || std::string_view(no_flush) != "1");
  // The table is printed once the updater has returned, whatever its result, and the result is
  // kept as the exit code.
  const int code = bm::run_updater(os);
  print_times();
  return code;
}
