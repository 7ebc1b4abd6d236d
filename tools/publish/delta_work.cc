#include "publish/delta_work.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <utility>

#include "package/patch_format.h"
#include "package/source_chain.h"
#include "publish/proven_source.h"
#include "publish/rebuild_check.h"
#include "publish/work_pool.h"

namespace bm::publish {

namespace {

constexpr std::size_t kCopyChunk = 1u << 20;
// zstd's encoder at level 19 for one segment (about 5.5 MiB, made for it)
// and the segment compressed.
constexpr std::uint64_t kCompressMemory = std::uint64_t{8} << 20;
// zlib's state and the buffers of whole_entry_size, or deflate_file's three.
constexpr std::uint64_t kWholeSizeMemory = std::uint64_t{4} << 20;
// Format 1: fixed buffers, and its index's 20 to 28 bytes per base block.
constexpr std::uint64_t kFormat1Memory = std::uint64_t{8} << 20;
constexpr std::uint64_t kFormat1PerBlock = 32;

constexpr std::size_t kNone = ~std::size_t{0};

// Hashes what is read through it, from the file's start.
class HashedRead final : public File {
 public:
  explicit HashedRead(File& file) : file_(file) {}
  Result<std::size_t> read(void* buffer, std::size_t size) override {
    Result<std::size_t> n = file_.read(buffer, size);
    if (n.ok()) hash_.update(buffer, n.value());
    return n;
  }
  Result<std::size_t> write(const void*, std::size_t) override { return Error{"read only"}; }
  Status seek(std::uint64_t offset) override { return file_.seek(offset); }
  Result<std::uint64_t> size() override { return file_.size(); }
  Result<Sha256Digest> digest() { return hash_.finish(); }

 private:
  File& file_;
  Sha256 hash_;
};

// Hands the operations to a File as delta stream bytes, in pieces.
class StreamSink : public DeltaSink {
 public:
  explicit StreamSink(File& out) : out_(out), pending_(kDeltaMagic, kDeltaMagicSize) {}
  Status copy(std::uint64_t offset, std::uint64_t length) override {
    append_copy_op(pending_, offset, length);
    return maybe_flush();
  }
  Status data(std::string_view bytes) override {
    append_data_op(pending_, bytes);
    return maybe_flush();
  }
  Status flush() {
    Status written = write_all(out_, pending_.data(), pending_.size());
    bytes_ += pending_.size();
    pending_.clear();
    return written;
  }
  std::uint64_t bytes() const { return bytes_; }

 private:
  Status maybe_flush() { return pending_.size() < kCopyChunk ? success() : flush(); }

  File& out_;
  std::string pending_;
  std::uint64_t bytes_ = 0;
};

Result<std::unique_ptr<File>> open_file(Platform& os, const Path& path) {
  Result<std::unique_ptr<File>> file = os.open_read(path);
  if (!file.ok()) return Error{"open " + path.text() + ": " + file.error()};
  return file;
}

// A delta's source files, opened and read one after the other as one; each
// proved to be its recorded file where the job records them.
struct OpenedSource {
  std::vector<std::unique_ptr<File>> files;
  std::vector<ProvenSource*> proven;
  SourceChain chain;

  // Whether the reads so far proved every source.
  bool proved() const {
    for (const ProvenSource* p : proven) {
      if (!p->proved()) return false;
    }
    return true;
  }
  // Proves each source the reads did not, by a pass of its own.
  Status prove() {
    for (ProvenSource* p : proven) {
      if (p->proved()) continue;
      Status proved = p->prove();
      if (!proved.ok()) return proved;
    }
    return success();
  }
};
Result<std::unique_ptr<OpenedSource>> open_source(Platform& os, const DeltaJob& job) {
  auto opened = std::make_unique<OpenedSource>();
  for (std::size_t i = 0; i < job.sources.size(); ++i) {
    const Path& path = job.sources[i];
    Result<std::unique_ptr<File>> file = open_file(os, path);
    if (!file.ok()) return file.error_value();
    Result<std::uint64_t> size = file.value()->size();
    if (!size.ok()) return Error{"read " + path.text() + ": " + size.error()};
    std::unique_ptr<File> source = std::move(file.value());
    if (i < job.recorded.size()) {
      const RecordedSource& recorded = job.recorded[i];
      auto proven = std::make_unique<ProvenSource>(std::move(source), recorded.sum, recorded.name);
      // Of another size: the pass tells by how much.
      if (size.value() != recorded.sum.size) {
        Status proved = proven->prove();
        if (!proved.ok()) return proved.error_value();
      }
      opened->proven.push_back(proven.get());
      source = std::move(proven);
    }
    opened->files.push_back(std::move(source));
    opened->chain.add(*opened->files.back(),
                      i < job.recorded.size() ? job.recorded[i].sum.size : size.value());
  }
  return opened;
}

// Items numbered from 0 that arrive in any order and are taken in order, by
// one thread at a time: whoever hands over the next one takes it, and every
// one after it that has arrived. After a failure the rest are dropped.
template <typename T>
class InOrder {
 public:
  using Take = std::function<Status(T&)>;

  Status add(std::uint64_t index, T item, const Take& take) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (failed_) return success();
    ready_.emplace(index, std::move(item));
    if (taking_) return success();
    taking_ = true;
    for (auto next = ready_.find(next_); next != ready_.end(); next = ready_.find(next_)) {
      T taken = std::move(next->second);
      ready_.erase(next);
      lock.unlock();
      Status done = take(taken);
      lock.lock();
      if (!done.ok()) {
        failed_ = true;
        taking_ = false;
        std::map<std::uint64_t, T> dropped;
        dropped.swap(ready_);
        lock.unlock();  // what they hold goes outside the lock
        return done;
      }
      ++next_;
    }
    taking_ = false;
    return success();
  }

  // Drops what waits, as after a failure.
  void clear() {
    std::map<std::uint64_t, T> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(ready_);
  }

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, T> ready_;
  std::uint64_t next_ = 0;
  bool taking_ = false;
  bool failed_ = false;
};

struct HeldPiece {
  Delta2Piece piece;
  PoolCharge charge;
};

struct HeldCut {
  Delta2Segment segment;
  PoolCharge charge;
};

struct HeldSegment {
  std::string bytes;
  PoolCharge charge;
};

// One part's window and its index, shared by the tasks that match its
// spans: it and the memory charged for it go with the last of them.
struct SharedIndex {
  std::unique_ptr<Delta2Index> index;
  PoolCharge charge;
};

// One file's delta while it is being made: its result or first error, and
// for format 2 the spans matched and the segments compressed but not yet
// taken in order. Only the thread taking spans touches `writer` and
// `gathered`, only the one taking segments `out`.
struct FileWork {
  const DeltaJob* job = nullptr;
  std::size_t index = 0;
  std::uint64_t pieces = 0;  // spans, numbered from the file's start
  std::uint64_t base_size = 0;
  // A format 3 or 4 delta that may carry the reference transform: its spans'
  // matches are gathered whole before its first segment is cut.
  bool may_transform = false;
  Delta2Piece gathered;
  std::vector<PoolCharge> gathered_charges;
  // With the transform, each segment is packed both ways and kept until
  // all are, when the transform is kept or not.
  std::string transform_head;
  std::map<std::uint64_t, Delta3PackedSegment> packed;
  std::uint64_t saved = 0;
  std::vector<PoolCharge> packed_charges;

  std::mutex mutex;
  std::optional<Error> error;
  std::optional<Error> whole_error;
  DeltaOfFile made;
  std::optional<Delta2Stats> cut;  // once every piece is cut into segments
  std::uint64_t segments_written = 0;
  std::uint64_t bytes_written = 0;
  bool unproven = false;  // a part read its sources without proving them
  // The blocks of each source such a part read, by source, a part each.
  std::vector<std::pair<std::size_t, BlockDigests>> read_blocks;

  InOrder<HeldPiece> matched;
  InOrder<HeldSegment> compressed;
  std::unique_ptr<Delta2Writer> writer;
  std::unique_ptr<File> out;
  bool head_written = false;

  // What a failure left waiting, which holds memory charged to the pool:
  // dropped while the pool still lives.
  void drop_held() {
    matched.clear();
    compressed.clear();
    gathered_charges.clear();
    packed.clear();
    packed_charges.clear();
  }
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
    bool executables = false;
    if (options_.delta2.format >= 4 &&
        !delta3_may_transform(base_size.value(), f.job->size, options_.delta2)) {
      Result<bool> heads = executable_heads_of(f);
      if (!heads.ok()) return fail(f, heads.error_value());
      executables = heads.value();
    }
    f.base_size = base_size.value();
    f.may_transform =
        delta3_may_transform(base_size.value(), f.job->size, options_.delta2, executables);
    // Format 4 matches such a delta whole, however large.
    const std::vector<Delta2Part> parts =
        f.may_transform ? delta3_transform_parts(base_size.value(), f.job->size, options_.delta2)
                        : delta2_parts(base_size.value(), f.job->size, options_.delta2);
    for (const Delta2Part& part : parts) f.pieces += part.spans;
    f.writer = std::make_unique<Delta2Writer>(
        [this, &f](Delta2Segment segment) { return compress(f, std::move(segment)); });
    if (options_.delta2.plan_reads) f.writer->limit_reads(base_size.value());
    for (const Delta2Part& part : parts) {
      pool_.submit(delta2_index_memory(part), f.index, [this, &f, part] { index_part(f, part); });
    }
  }

  void wait() { pool_.wait(); }

 private:
  void done(const FileWork& f) {
    std::lock_guard<std::mutex> lock(progress_mutex_);
    ++files_done_;
    bytes_done_ += f.job->size;
    if (options_.progress) options_.progress(files_done_, bytes_done_);
  }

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

  Error delta_error(const FileWork& f, const std::string& text) {
    return Error{"delta of " + f.job->relative + ": " + text};
  }

  // Whether the file and its source both start as executables do: format 4
  // takes larger ones whole.
  Result<bool> executable_heads_of(FileWork& f) {
    Result<Inputs> in = open_inputs(f);
    if (!in.ok()) return in.error_value();
    Result<bool> heads = executable_heads(in.value().source->chain, *in.value().target);
    if (!heads.ok()) return delta_error(f, heads.error());
    return heads.value();
  }

  Result<std::uint64_t> source_size(FileWork& f) {
    Result<std::unique_ptr<OpenedSource>> source = open_source(os_, *f.job);
    if (!source.ok()) return source.error_value();
    return source.value()->chain.size();
  }

  void format1(FileWork& f) {
    if (skipped(f)) return;
    const DeltaJob& job = *f.job;
    Result<std::unique_ptr<OpenedSource>> source = open_source(os_, job);
    if (!source.ok()) return fail(f, source.error_value());
    Result<std::unique_ptr<File>> target = open_file(os_, job.target);
    if (!target.ok()) return fail(f, target.error_value());
    Result<std::unique_ptr<File>> out = os_.create_file(job.out, 0600);
    if (!out.ok()) return fail(f, Error{"create " + job.out.text() + ": " + out.error()});
    Result<DeltaWritten> delta = write_delta(source.value()->chain, *target.value(), *out.value());
    if (!delta.ok()) return fail(f, delta_error(f, delta.error()));
    Status proved = source.value()->prove();
    if (!proved.ok()) return fail(f, delta_error(f, proved.error()));
    if (delta.value().stats.copied + delta.value().stats.literal != job.size) {
      return fail(f, Error{job.relative + " changed while packing"});
    }
    f.made = DeltaOfFile{delta.value(), job.size, std::nullopt};
    done(f);
  }

  void whole_size(FileWork& f) {
    if (skipped(f)) return;
    Result<std::unique_ptr<File>> target = open_file(os_, f.job->target);
    if (!target.ok()) return fail(f, target.error_value(), /*whole=*/true);
    const Error read_error{"read " + f.job->target.text() + ": "};
    if (!f.job->whole_out || options_.level == 0 || f.job->size == 0) {
      Result<std::uint64_t> packed = whole_entry_size(*target.value(), f.job->size, options_.level);
      if (!packed.ok()) return fail(f, Error{read_error.text + packed.error()}, /*whole=*/true);
      std::lock_guard<std::mutex> lock(f.mutex);
      f.made.whole_size = packed.value();
      return;
    }
    const Path& path = *f.job->whole_out;
    Result<std::unique_ptr<File>> out = os_.create_file(path, 0600);
    if (!out.ok()) {
      return fail(f, Error{"create " + path.text() + ": " + out.error()}, /*whole=*/true);
    }
    HashedRead hashed(*target.value());
    Result<DeflatedData> deflated = deflate_file(hashed, f.job->size, options_.level, *out.value());
    if (!deflated.ok()) return fail(f, Error{read_error.text + deflated.error()}, /*whole=*/true);
    if (deflated.value().read != f.job->size) {
      return fail(f, Error{f.job->relative + " changed while packing"}, /*whole=*/true);
    }
    Result<Sha256Digest> digest = hashed.digest();
    if (!digest.ok()) return fail(f, digest.error_value(), /*whole=*/true);
    out.value().reset();
    // The writer stores a file that does not shrink: it reads it again.
    const bool shrinks = deflated.value().packed < f.job->size;
    if (!shrinks) (void)os_.delete_file(path).ok();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.made.whole_size = std::min(deflated.value().packed, f.job->size);
    if (shrinks) f.made.whole = DeltaOfFile::Whole{deflated.value(), digest.value()};
  }

  // A delta's source and new file, opened, the new file still of the size
  // planned.
  struct Inputs {
    std::unique_ptr<OpenedSource> source;
    std::unique_ptr<File> target;
  };
  Result<Inputs> open_inputs(FileWork& f) {
    const DeltaJob& job = *f.job;
    Result<std::unique_ptr<OpenedSource>> source = open_source(os_, job);
    if (!source.ok()) return source.error_value();
    Result<std::unique_ptr<File>> target = open_file(os_, job.target);
    if (!target.ok()) return target.error_value();
    Result<std::uint64_t> size = target.value()->size();
    if (!size.ok()) return delta_error(f, "read new file: " + size.error());
    if (size.value() != job.size) return Error{job.relative + " changed while packing"};
    return Inputs{std::move(source.value()), std::move(target.value())};
  }

  // Indexes one part's window, then matches its spans on any worker: ahead
  // of new parts, as each gives back the span it holds and, the last, the
  // index.
  void index_part(FileWork& f, const Delta2Part& part) {
    if (skipped(f)) return;
    // The first part runs before any other of the file, and before any of
    // its segments is cut.
    if (part.first_span == 0 && !open_out(f).ok()) return;
    Result<Inputs> in = open_inputs(f);
    if (!in.ok()) return fail(f, in.error_value());
    std::unique_ptr<OpenedSource>& source = in.value().source;
    // A window that is not the whole source reads none of it from its start
    // to its end: the blocks it reads are hashed, and proved when the file's
    // delta is done against a pass of its own.
    const bool windowed = part.window_size < source->chain.size().value();
    if (windowed) {
      for (ProvenSource* p : source->proven) p->track_blocks();
    }
    Result<std::unique_ptr<Delta2Index>> index = index_delta2_part(source->chain, part);
    if (!index.ok()) return fail(f, delta_error(f, index.error()));
    if (windowed && !source->proven.empty()) {
      std::vector<std::pair<std::size_t, BlockDigests>> read;
      for (std::size_t i = 0; i < source->proven.size(); ++i) {
        Result<BlockDigests> blocks = source->proven[i]->blocks();
        if (!blocks.ok()) return fail(f, delta_error(f, blocks.error()));
        read.emplace_back(i, std::move(blocks.value()));
      }
      std::lock_guard<std::mutex> lock(f.mutex);
      f.unproven = true;
      for (auto& r : read) f.read_blocks.push_back(std::move(r));
    }
    auto shared = std::make_shared<SharedIndex>(
        SharedIndex{std::move(index.value()), PoolCharge(pool_, delta2_index_memory(part))});
    for (std::uint64_t k = 0; k < part.spans; ++k) {
      pool_.submit_first(delta2_span_memory(part),
                         [this, &f, part, shared, k] { match_span(f, part, *shared->index, k); });
    }
  }

  // Matches one span: its operations go to the writer in order, its
  // segments to compression; or, for a delta that may carry the transform,
  // to the file's gathered matches.
  void match_span(FileWork& f, const Delta2Part& part, const Delta2Index& index, std::uint64_t k) {
    if (skipped(f)) return;
    Result<std::unique_ptr<File>> target = open_file(os_, f.job->target);
    if (!target.ok()) return fail(f, target.error_value());
    Result<Delta2Piece> piece = match_delta2_span(index, *target.value(), part, k);
    if (!piece.ok()) return fail(f, delta_error(f, piece.error()));
    const std::uint64_t at = piece.value().index;
    const std::uint64_t memory = piece.value().memory();
    Status taken = f.matched.add(at, HeldPiece{std::move(piece.value()), PoolCharge(pool_, memory)},
                                 [this, &f](HeldPiece& held) {
                                   return f.may_transform ? gather(f, held) : cut(f, held.piece);
                                 });
    if (!taken.ok()) fail(f, delta_error(f, taken.error()));
  }

  // The next span's matches added to the file's; after the last, the
  // transform is planned and the segments cut on a worker of their own.
  Status gather(FileWork& f, HeldPiece& held) {
    const bool last = held.piece.index + 1 == f.pieces;
    append_delta2_piece(f.gathered, std::move(held.piece));
    f.gathered_charges.push_back(std::move(held.charge));
    if (!last) return success();
    // Both files' bytes, read for their layouts; the base's are kept for the
    // prediction while the segments are cut.
    pool_.submit_first(delta3_plan_memory(f.base_size, f.job->size, options_.delta2),
                       [this, &f] { transform(f); });
    return success();
  }

  void transform(FileWork& f) {
    Delta2Piece whole = std::move(f.gathered);
    std::vector<PoolCharge> charges = std::move(f.gathered_charges);
    if (skipped(f)) return;
    Result<Inputs> in = open_inputs(f);
    if (!in.ok()) return fail(f, in.error_value());
    Result<std::optional<Delta3TransformPlan>> plan =
        plan_delta3_transform(in.value().source->chain, *in.value().target, f.base_size,
                              f.job->size, whole, options_.delta2);
    if (!plan.ok()) return fail(f, delta_error(f, plan.error()));
    Status proved = in.value().source->prove();
    if (!proved.ok()) return fail(f, delta_error(f, proved.error()));
    if (plan.value()) {
      {
        std::lock_guard<std::mutex> lock(f.mutex);
        f.transform_head = plan.value()->head;
      }
      f.writer->predict(&plan.value()->transform, plan.value()->base.data());
    }
    whole.index = f.pieces - 1;
    Status cut_all = cut(f, whole);
    if (!cut_all.ok()) fail(f, delta_error(f, cut_all.error()));
  }

  // The next piece in order, cut into segments; after the last, the last
  // segment.
  Status cut(FileWork& f, const Delta2Piece& piece) {
    Status written = f.writer->write(piece);
    if (!written.ok() || piece.index + 1 < f.pieces) return written;
    Result<Delta2Stats> stats = f.writer->finish();
    if (!stats.ok()) return stats.error_value();
    const bool both = !f.transform_head.empty();
    {
      std::lock_guard<std::mutex> lock(f.mutex);
      f.cut = stats.value();
      const std::uint64_t done = both ? f.packed.size() : f.segments_written;
      if (done < stats.value().segments) return success();
    }
    return both ? write_both(f) : complete(f);
  }

  // Compresses a segment on a worker of its own; the segments go to the
  // file in order.
  Status compress(FileWork& f, Delta2Segment segment) {
    const std::uint64_t memory = segment.memory();
    auto held = std::make_shared<HeldCut>(HeldCut{std::move(segment), PoolCharge(pool_, memory)});
    // Ahead of new parts: compressing gives back most of what the cut
    // segment holds, and new parts would only add to it.
    const bool both = !f.transform_head.empty();
    pool_.submit_first(kCompressMemory, [this, &f, held, both] {
      if (skipped(f)) return;
      if (both) return compress_both(f, held->segment);
      Result<std::string> packed = options_.delta2.format >= 3
                                       ? compress_delta3_segment(held->segment, options_.delta2)
                                       : compress_delta2_segment(held->segment, options_.delta2);
      if (!packed.ok()) return fail(f, delta_error(f, packed.error()));
      const std::uint64_t size = packed.value().size();
      Status written = f.compressed.add(
          held->segment.index, HeldSegment{std::move(packed.value()), PoolCharge(pool_, size)},
          [this, &f](HeldSegment& s) { return write_segment(f, s.bytes); });
      if (!written.ok()) fail(f, delta_error(f, written.error()));
    });
    return success();
  }

  // A segment of a delta with the transform, packed both ways and kept;
  // after the last, the delta is written.
  void compress_both(FileWork& f, const Delta2Segment& segment) {
    Result<Delta3PackedSegment> packed = compress_delta3_segment_both(segment, options_.delta2);
    if (!packed.ok()) return fail(f, delta_error(f, packed.error()));
    const std::uint64_t memory = packed.value().plain.size() + packed.value().predicted.size();
    {
      std::lock_guard<std::mutex> lock(f.mutex);
      f.saved += packed.value().saved;
      f.packed_charges.emplace_back(pool_, memory);
      f.packed.emplace(segment.index, std::move(packed.value()));
      if (!f.cut || f.packed.size() < f.cut->segments) return;
    }
    Status written = write_both(f);
    if (!written.ok()) fail(f, delta_error(f, written.error()));
  }

  // Once every segment is packed both ways: the transform's head and the
  // predicted segments when it pays, else the plain ones.
  Status write_both(FileWork& f) {
    const bool pays = delta3_transform_pays(f.transform_head, f.saved);
    Status created =
        create_out(f, pays ? f.transform_head : delta3_plain_head(options_.delta2.format));
    if (!created.ok()) return created;
    for (const auto& [index, packed] : f.packed) {
      const std::string& bytes = pays ? packed.predicted : packed.plain;
      Status written = write_all(*f.out, bytes.data(), bytes.size());
      if (!written.ok()) return written;
      f.bytes_written += bytes.size();
    }
    f.packed.clear();
    f.packed_charges.clear();
    return complete(f);
  }

  Status create_out(FileWork& f) {
    return create_out(f, options_.delta2.format >= 3 ? delta3_plain_head(options_.delta2.format)
                                                     : std::string(delta2_magic()));
  }

  // The delta's file, made before its sources are first read; its head
  // comes with the first segment, or with all of them for the transform.
  Status open_out(FileWork& f) {
    if (f.out) return success();
    const DeltaJob& job = *f.job;
    Result<std::unique_ptr<File>> out = os_.create_file(job.out, 0600);
    if (!out.ok()) {
      // The file's error as it is; the wrapping on the way up comes second.
      const Error error{"create " + job.out.text() + ": " + out.error()};
      fail(f, error);
      return error;
    }
    f.out = std::move(out.value());
    return success();
  }

  Status create_out(FileWork& f, const std::string& head) {
    Status opened = open_out(f);
    if (!opened.ok()) return opened;
    f.head_written = true;
    f.bytes_written = head.size();
    return write_all(*f.out, head.data(), head.size());
  }

  Status write_segment(FileWork& f, const std::string& bytes) {
    if (!f.head_written) {
      Status created = create_out(f);
      if (!created.ok()) return created;
    }
    Status written = write_all(*f.out, bytes.data(), bytes.size());
    if (!written.ok()) return written;
    {
      std::lock_guard<std::mutex> lock(f.mutex);
      f.bytes_written += bytes.size();
      ++f.segments_written;
      if (!f.cut || f.segments_written < f.cut->segments) return success();
    }
    return complete(f);
  }

  // The blocks the file's parts read of its sources, proved: each source
  // read once more, whole, found its recorded file, and each block as the
  // parts read it.
  Status prove_blocks(FileWork& f) {
    Result<std::unique_ptr<OpenedSource>> source = open_source(os_, *f.job);
    if (!source.ok()) return source.error_value();
    for (ProvenSource* p : source.value()->proven) p->track_blocks();
    Status proved = source.value()->prove();
    std::lock_guard<std::mutex> lock(f.mutex);
    for (const auto& [i, blocks] : f.read_blocks) {
      if (!proved.ok()) break;
      proved = source.value()->proven[i]->same_blocks(blocks);
    }
    return proved;
  }

  // Once every segment is written: the delta's result.
  Status complete(FileWork& f) {
    if (!f.head_written) {
      Status created = create_out(f);
      if (!created.ok()) return created;
    }
    f.out.reset();
    bool unproven = false;
    {
      std::lock_guard<std::mutex> lock(f.mutex);
      unproven = f.unproven;
    }
    if (unproven) {
      Status proved = prove_blocks(f);
      if (!proved.ok()) {
        fail(f, delta_error(f, proved.error()));
        return success();
      }
    }
    {
      std::lock_guard<std::mutex> lock(f.mutex);
      const Delta2Stats& stats = *f.cut;
      if (stats.added + stats.literal != f.job->size) {
        if (!f.error) f.error = Error{f.job->relative + " changed while packing"};
        return success();
      }
      f.made.delta.bytes = f.bytes_written;
      f.made.delta.stats.copied = stats.added;
      f.made.delta.stats.literal = stats.literal;
    }
    done(f);
    return success();
  }

  Platform& os_;
  const DeltaWorkOptions& options_;
  std::atomic<std::size_t> first_failed_{kNone};
  std::mutex progress_mutex_;
  std::size_t files_done_ = 0;
  std::uint64_t bytes_done_ = 0;
  WorkPool pool_;  // last: its end waits for the work, which uses the rest
};

}  // namespace

Result<DeltaWritten> write_delta2(File& base, File& target, File& out, int format) {
  Delta2Options options;
  options.format = format;
  Result<Delta2Stats> stats = encode_delta2(base, target, out, options);
  if (!stats.ok()) return stats.error_value();
  DeltaStats counted;
  counted.copied = stats.value().added;
  counted.literal = stats.value().literal;
  return DeltaWritten{stats.value().bytes, counted};
}

Result<DeltaWritten> write_delta(File& base, File& target, File& out) {
  StreamSink sink(out);
  Result<DeltaStats> stats = encode_delta(base, target, sink);
  if (!stats.ok()) return stats.error_value();
  Status flushed = sink.flush();
  if (!flushed.ok()) return with_context("write delta: ", flushed.error_value());
  return DeltaWritten{sink.bytes(), stats.value()};
}

Result<std::uint64_t> whole_entry_size(File& file, std::uint64_t size, int level) {
  if (level == 0 || size == 0) return size;
  DiscardFile nowhere;
  Result<DeflatedData> deflated = deflate_file(file, size, level, nowhere);
  if (!deflated.ok()) return deflated.error_value();
  return std::min(deflated.value().packed, size);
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
    for (const std::unique_ptr<FileWork>& f : files) f->drop_held();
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
