#include "publish/delta_work.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <utility>

#include "publish/work_pool.h"

namespace bm::publish {

namespace {

constexpr std::size_t kCopyChunk = 1u << 20;
// zstd at level 19 on one segment, and the segment's streams.
constexpr std::uint64_t kWriterMemory = std::uint64_t{16} << 20;
// zlib's state and the two buffers of whole_entry_size.
constexpr std::uint64_t kWholeSizeMemory = std::uint64_t{4} << 20;
// Format 1: fixed buffers, and its index's 20 to 28 bytes per base block.
constexpr std::uint64_t kFormat1Memory = std::uint64_t{8} << 20;
constexpr std::uint64_t kFormat1PerBlock = 32;

constexpr std::size_t kNone = ~std::size_t{0};

Result<std::unique_ptr<File>> open_file(Platform& os, const Path& path) {
  Result<std::unique_ptr<File>> file = os.open_read(path);
  if (!file.ok()) return Error{"open " + path.text() + ": " + file.error()};
  return file;
}

// One file's delta while it is being made: its result or first error, and
// for format 2 the pieces matched but not yet written. Only the thread that
// set `writing` touches `out` and `writer`.
struct FileWork {
  const DeltaJob* job = nullptr;
  std::size_t index = 0;
  std::uint64_t pieces = 0;

  std::mutex mutex;
  std::optional<Error> error;
  std::optional<Error> whole_error;
  DeltaOfFile made;
  std::map<std::uint64_t, Delta2Piece> ready;
  std::uint64_t next_piece = 0;
  bool writing = false;

  std::unique_ptr<File> out;
  std::unique_ptr<Delta2Writer> writer;
};

class DeltaWork {
 public:
  DeltaWork(Platform& os, const DeltaWorkOptions& options)
      : os_(os), options_(options), pool_(options.jobs, options.memory) {}

  void submit(FileWork& f) {
    if (!options_.format2) {
      const std::uint64_t blocks = f.job->size / kDeltaBlock + 1;
      pool_.submit(kFormat1Memory + blocks * kFormat1PerBlock, f.index, [this, &f] { format1(f); });
      return;
    }
    pool_.submit(kWholeSizeMemory, WorkPool::kNoChain, [this, &f] { whole_size(f); });
    Result<std::uint64_t> base_size = source_size(f);
    if (!base_size.ok()) return fail(f, base_size.error_value());
    const std::vector<Delta2Part> parts =
        delta2_parts(base_size.value(), f.job->size, options_.delta2);
    for (const Delta2Part& part : parts) f.pieces += part.pieces;
    for (const Delta2Part& part : parts) {
      pool_.submit(delta2_part_memory(part) + kWriterMemory, f.index,
                   [this, &f, part] { format2_part(f, part); });
    }
  }

  void wait() { pool_.wait(); }

 private:
  bool skipped(FileWork& f) {
    if (f.index > first_failed_.load()) return true;
    std::lock_guard<std::mutex> lock(f.mutex);
    return f.error.has_value();
  }

  // Records the file's first error and stops the work on later files; the
  // files before it go on, so that the first failure in the files' order
  // is found whatever ran first.
  void fail(FileWork& f, const Error& error, bool whole = false) {
    {
      std::lock_guard<std::mutex> lock(f.mutex);
      std::optional<Error>& slot = whole ? f.whole_error : f.error;
      if (!slot) slot = error;
    }
    std::size_t seen = first_failed_.load();
    while (f.index < seen && !first_failed_.compare_exchange_weak(seen, f.index)) {
    }
  }

  Result<std::uint64_t> source_size(FileWork& f) {
    Result<std::unique_ptr<File>> source = open_file(os_, f.job->source);
    if (!source.ok()) return source.error_value();
    Result<std::uint64_t> size = source.value()->size();
    if (!size.ok()) return Error{"delta of " + f.job->relative + ": read base: " + size.error()};
    return size;
  }

  void format1(FileWork& f) {
    if (skipped(f)) return;
    const DeltaJob& job = *f.job;
    Result<std::unique_ptr<File>> source = open_file(os_, job.source);
    if (!source.ok()) return fail(f, source.error_value());
    Result<std::unique_ptr<File>> target = open_file(os_, job.target);
    if (!target.ok()) return fail(f, target.error_value());
    Result<std::unique_ptr<File>> out = os_.create_file(job.out, 0600);
    if (!out.ok()) return fail(f, Error{"create " + job.out.text() + ": " + out.error()});
    Result<DeltaWritten> delta = write_delta(*source.value(), *target.value(), *out.value());
    if (!delta.ok()) return fail(f, Error{"delta of " + job.relative + ": " + delta.error()});
    if (delta.value().stats.copied + delta.value().stats.literal != job.size) {
      return fail(f, Error{job.relative + " changed while packing"});
    }
    f.made = DeltaOfFile{delta.value(), job.size};
  }

  void whole_size(FileWork& f) {
    if (skipped(f)) return;
    Result<std::unique_ptr<File>> target = open_file(os_, f.job->target);
    if (!target.ok()) return fail(f, target.error_value(), /*whole=*/true);
    Result<std::uint64_t> packed = whole_entry_size(*target.value(), f.job->size, options_.level);
    if (!packed.ok()) {
      return fail(f, Error{"read " + f.job->target.text() + ": " + packed.error()},
                  /*whole=*/true);
    }
    std::lock_guard<std::mutex> lock(f.mutex);
    f.made.whole_size = packed.value();
  }

  void format2_part(FileWork& f, const Delta2Part& part) {
    if (skipped(f)) return;
    const DeltaJob& job = *f.job;
    Result<std::unique_ptr<File>> source = open_file(os_, job.source);
    if (!source.ok()) return fail(f, source.error_value());
    Result<std::unique_ptr<File>> target = open_file(os_, job.target);
    if (!target.ok()) return fail(f, target.error_value());
    Result<std::uint64_t> size = target.value()->size();
    if (!size.ok())
      return fail(f, Error{"delta of " + job.relative + ": read new file: " + size.error()});
    if (size.value() != job.size) return fail(f, Error{job.relative + " changed while packing"});
    Status matched =
        match_delta2_part(*source.value(), *target.value(), part,
                          [&](Delta2Piece piece) { return deliver(f, std::move(piece)); });
    if (!matched.ok()) fail(f, Error{"delta of " + job.relative + ": " + matched.error()});
  }

  // Takes a matched piece; whoever finds the writer free writes every piece
  // that is next in order, its own or another part's.
  Status deliver(FileWork& f, Delta2Piece piece) {
    pool_.charge(piece.memory());
    std::unique_lock<std::mutex> lock(f.mutex);
    f.ready.emplace(piece.index, std::move(piece));
    if (f.writing) return success();
    f.writing = true;
    for (;;) {
      const auto next = f.ready.find(f.next_piece);
      if (next == f.ready.end() || f.error) break;
      const Delta2Piece taken = std::move(next->second);
      f.ready.erase(next);
      lock.unlock();
      Status written = write_piece(f, taken);
      pool_.release(taken.memory());
      lock.lock();
      if (!written.ok()) {
        f.writing = false;
        drop_ready(f);
        return written;
      }
      ++f.next_piece;
    }
    f.writing = false;
    if (f.error) drop_ready(f);
    return success();
  }

  // What a failed file still holds goes at once.
  void drop_ready(FileWork& f) {
    for (const auto& [index, piece] : f.ready) pool_.release(piece.memory());
    f.ready.clear();
  }

  Status write_piece(FileWork& f, const Delta2Piece& piece) {
    const DeltaJob& job = *f.job;
    if (piece.index == 0) {
      Result<std::unique_ptr<File>> out = os_.create_file(job.out, 0600);
      if (!out.ok()) {
        // The file's error as it is; the part's wrapping comes second.
        const Error error{"create " + job.out.text() + ": " + out.error()};
        fail(f, error);
        return error;
      }
      f.out = std::move(out.value());
      f.writer = std::make_unique<Delta2Writer>(*f.out, options_.delta2);
      Status started = f.writer->start();
      if (!started.ok()) return started;
    }
    Status written = f.writer->write(piece);
    if (!written.ok() || piece.index + 1 < f.pieces) return written;
    Result<Delta2Stats> stats = f.writer->finish();
    f.writer.reset();
    f.out.reset();
    if (!stats.ok()) return stats.error_value();
    if (stats.value().added + stats.value().literal != job.size) {
      return Error{job.relative + " changed while packing"};
    }
    std::lock_guard<std::mutex> lock(f.mutex);
    f.made.delta.bytes = stats.value().bytes;
    f.made.delta.stats.copied = stats.value().added;
    f.made.delta.stats.literal = stats.value().literal;
    return success();
  }

  Platform& os_;
  const DeltaWorkOptions& options_;
  std::atomic<std::size_t> first_failed_{kNone};
  WorkPool pool_;  // last: its end waits for the work, which uses the rest
};

}  // namespace

Result<std::uint64_t> whole_entry_size(File& file, std::uint64_t size, int level) {
  if (level == 0 || size == 0) return size;
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error{"zlib could not start"};
  }
  std::vector<unsigned char> in(kCopyChunk);
  std::vector<unsigned char> out(kCopyChunk);
  std::uint64_t packed = 0;
  Status failed = file.seek(0);
  for (int flush = Z_NO_FLUSH; failed.ok() && flush != Z_FINISH;) {
    Result<std::size_t> n = file.read(in.data(), in.size());
    if (!n.ok() && n.error_kind() == ErrorKind::kInterrupted) continue;
    if (!n.ok()) {
      failed = n.error_value();
      break;
    }
    flush = n.value() == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(n.value());
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      (void)deflate(&z, flush);
      packed += out.size() - z.avail_out;
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  if (!failed.ok()) return failed.error_value();
  return std::min(packed, size);
}

Result<std::vector<DeltaOfFile>> make_deltas(Platform& os, const std::vector<DeltaJob>& jobs,
                                             const DeltaWorkOptions& options) {
  std::vector<std::unique_ptr<FileWork>> files;
  files.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    files.push_back(std::make_unique<FileWork>());
    files.back()->job = &jobs[i];
    files.back()->index = i;
  }
  // The largest first, so that no large file starts last and runs alone;
  // one worker takes them in order and stops at the first failure.
  std::vector<std::size_t> order(jobs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (options.jobs > 1) {
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return jobs[a].size > jobs[b].size; });
  }
  {
    DeltaWork work(os, options);
    for (const std::size_t i : order) work.submit(*files[i]);
    work.wait();
  }
  std::vector<DeltaOfFile> made;
  made.reserve(files.size());
  for (const std::unique_ptr<FileWork>& f : files) {
    if (f->error) return *f->error;
    if (f->whole_error) return *f->whole_error;
    made.push_back(f->made);
  }
  return made;
}

}  // namespace bm::publish
