#include "publish/pack.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "package/archive_layout.h"
#include "package/marker_format.h"
#include "publish/patch.h"
#include "publish/work_pool.h"

namespace bm::publish {

namespace {

std::string seconds(std::uint64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000);
  return text;
}

// Files above this size are compressed in pieces of it, each on its own
// thread: a piece starts from the 32 KiB before it as its dictionary and
// ends on a byte boundary (an empty stored block), so the pieces joined are
// one deflate stream, and the same for any number of threads.
constexpr std::uint64_t kPieceSize = std::uint64_t{1} << 20;
constexpr std::size_t kDictionarySize = std::size_t{32} << 10;

// One job: a whole file up to kPieceSize, or one piece of a larger one.
struct Piece {
  std::size_t file = 0;  // in the plan
  std::uint64_t offset = 0;
  std::size_t length = 0;
  bool first = true;
  bool last = true;
};

// What a job gives: the bytes read (hashed and, when the entry is stored,
// written as they are), and their deflated form.
struct PieceResult {
  Status status = success();
  std::string raw;
  std::vector<unsigned char> packed;
  std::uint32_t crc = 0;
  bool store = false;  // a whole file that does not shrink
};

// A raw deflate stream per thread, reset for each job.
class Deflater {
 public:
  explicit Deflater(int level) {
    ready_ = deflateInit2(&zs_, level, Z_DEFLATED, /*windowBits=*/-15, /*memLevel=*/8,
                          Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Deflates `data` after `dictionary`, ending the stream when `last`, else
  // on a byte boundary with the stream left open.
  Status deflate_piece(std::string_view dictionary, std::string_view data, bool last,
                       std::vector<unsigned char>& out) {
    if (!ready_ || deflateReset(&zs_) != Z_OK) return Error{"deflate: cannot start"};
    if (!dictionary.empty() &&
        deflateSetDictionary(&zs_, reinterpret_cast<const Bytef*>(dictionary.data()),
                             static_cast<uInt>(dictionary.size())) != Z_OK) {
      return Error{"deflate: cannot set the dictionary"};
    }
    out.resize(deflateBound(&zs_, data.size()) + 16);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    const int mode = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      zs_.next_out = out.data() + zs_.total_out;
      zs_.avail_out = static_cast<uInt>(out.size() - zs_.total_out);
      const int rc = deflate(&zs_, mode);
      if (rc == Z_STREAM_ERROR) return Error{"deflate failed"};
      const bool complete = last ? rc == Z_STREAM_END : zs_.avail_in == 0 && zs_.avail_out > 0;
      if (complete) break;
      out.resize(out.size() * 2);
    }
    // Only the deflated bytes wait for their turn, not the room for the worst case.
    out.resize(zs_.total_out);
    out.shrink_to_fit();
    return success();
  }

 private:
  z_stream zs_{};
  bool ready_ = false;
};

std::vector<Piece> pieces_of(const PackPlan& plan) {
  std::vector<Piece> pieces;
  pieces.reserve(plan.files.size());
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const std::uint64_t size = plan.files[i].size;
    std::uint64_t offset = 0;
    do {
      Piece p;
      p.file = i;
      p.offset = offset;
      p.length = static_cast<std::size_t>(std::min(size - offset, kPieceSize));
      p.first = offset == 0;
      offset += p.length;
      p.last = offset == size;
      pieces.push_back(p);
    } while (offset < size);
  }
  return pieces;
}

class ArchiveWriting {
 public:
  ArchiveWriting(Platform& os, const PackOptions& options, const PackPlan& plan, File& out,
                 const PackProgressFn& progress)
      : options_(options),
        plan_(plan),
        progress_(progress),
        opener_(os),
        zip_(out, options.level, options.limits),
        pieces_(pieces_of(plan)),
        jobs_(pack_jobs(options)),
        // Two pieces a thread: one being made, one waiting its turn.
        window_(std::size_t{2} * jobs_),
        results_(window_),
        deflaters_(jobs_) {
    done_.files_total = plan.files.size();
    for (const BuildFile& f : plan.files) done_.bytes_total += f.size;
  }

  Result<std::uint64_t> run() {
    Status written = run_in_order(
        pieces_.size(), jobs_, window_,
        [this](std::size_t i, std::size_t worker) { make(i, worker); },
        [this](std::size_t i) { return take(i); });
    if (!written.ok()) return written.error_value();
    Result<std::uint64_t> length = zip_.finish();
    if (!length.ok()) return Error{"write central directory: " + length.error()};
    return length;
  }

 private:
  std::string name_of(const BuildFile& f) const { return build_entry(f.relative); }
  bool is_marker(const BuildFile& f) const { return f.relative == kInstallMarkerName; }

  // The piece's bytes and the 32 KiB before them, as a dictionary.
  Status read_piece(const Piece& p, std::string& dictionary, std::string& raw) {
    const BuildFile& f = plan_.files[p.file];
    const std::size_t before =
        static_cast<std::size_t>(std::min<std::uint64_t>(p.offset, kDictionarySize));
    if (is_marker(f)) {
      dictionary = plan_.marker.substr(p.offset - before, before);
      raw = plan_.marker.substr(p.offset, p.length);
      return success();
    }
    const Path source = options_.build_dir.join(f.relative);
    Result<std::unique_ptr<File>> in = opener_.open_read(source);
    if (!in.ok()) return Error{"open " + source.text() + ": " + in.error()};
    const Error changed{name_of(f) + " changed while packing"};
    Status at = in.value()->seek(p.offset - before);
    if (!at.ok()) return Error{"read " + source.text() + ": " + at.error()};
    for (std::string* part : {&dictionary, &raw}) {
      part->resize(part == &dictionary ? before : p.length);
      Result<std::size_t> read = read_up_to(*in.value(), part->data(), part->size());
      if (!read.ok()) return Error{"read " + source.text() + ": " + read.error()};
      if (read.value() != part->size()) return changed;
    }
    if (p.last) {
      char extra = 0;
      Result<std::size_t> more = in.value()->read(&extra, 1);
      if (!more.ok()) return Error{"read " + source.text() + ": " + more.error()};
      if (more.value() != 0) return changed;
    }
    return success();
  }

  void make(std::size_t i, std::size_t worker) {
    const Piece& p = pieces_[i];
    PieceResult& r = results_[i % window_];
    r = PieceResult{};
    std::string dictionary;
    r.status = read_piece(p, dictionary, r.raw);
    if (!r.status.ok()) return;
    r.crc = static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(r.raw.data()), r.raw.size()));
    if (options_.level == 0 || plan_.files[p.file].size == 0) {
      r.store = true;
      return;
    }
    if (!deflaters_[worker]) deflaters_[worker] = std::make_unique<Deflater>(options_.level);
    r.status = deflaters_[worker]->deflate_piece(dictionary, r.raw, p.last, r.packed);
    if (r.status.ok() && p.first && p.last && r.packed.size() >= r.raw.size()) {
      r.store = true;
      r.packed = {};
    }
  }

  Status take(std::size_t i) {
    const Piece& p = pieces_[i];
    const BuildFile& f = plan_.files[p.file];
    PieceResult& r = results_[i % window_];
    Status added = add(i, f, r);
    r = PieceResult{};  // its memory goes back before the next piece is made
    if (!added.ok()) return Error{"add " + f.relative + ": " + added.error()};
    if (p.last) ++done_.files_done;
    if (progress_) progress_(done_);
    return success();
  }

  // A file of several pieces is written as it would be stored for as long
  // as none of its pieces shrinks, so that a file that never does (packed
  // data, already compressed) needs no second write. The first piece that
  // shrinks turns it back into what deflating every piece gives: the pieces
  // written as they are are read and deflated again here, checked against
  // what was read the first time.
  Status deflate_again(std::size_t first, std::size_t count) {
    Status back = zip_.rewind_entry_data();
    if (!back.ok()) return back;
    if (!rewriter_) rewriter_ = std::make_unique<Deflater>(options_.level);
    std::string dictionary;
    std::string raw;
    std::vector<unsigned char> packed;
    for (std::size_t k = 0; k < count; ++k) {
      const Piece& p = pieces_[first + k];
      Status read = read_piece(p, dictionary, raw);
      if (!read.ok()) return read;
      const auto crc = static_cast<std::uint32_t>(
          crc32_z(0, reinterpret_cast<const Bytef*>(raw.data()), raw.size()));
      if (crc != raw_crcs_[k]) {
        return Error{name_of(plan_.files[p.file]) + " changed while packing"};
      }
      Status deflated = rewriter_->deflate_piece(dictionary, raw, p.last, packed);
      if (!deflated.ok()) return deflated;
      Status written = zip_.add_entry_data(packed.data(), packed.size());
      if (!written.ok()) return written;
    }
    return success();
  }

  Status add(std::size_t i, const BuildFile& f, PieceResult& r) {
    const Piece& p = pieces_[i];
    if (!r.status.ok()) return r.status;
    if (p.first) {
      Status begun = zip_.begin_entry(name_of(f), f.executable ? kModeExecutable : kModeFile,
                                      f.size, r.store ? 0 : 8);
      if (!begun.ok()) return begun;
      stored_ = r.store;
      as_is_ = !r.store && !p.last;
      entry_first_ = i;
      raw_crcs_.clear();
      crc_ = 0;
      hash_ = f.sha256 ? std::make_unique<Sha256>() : nullptr;
    }
    if (as_is_ && r.packed.size() < r.raw.size()) {
      as_is_ = false;
      Status again = deflate_again(entry_first_, raw_crcs_.size());
      if (!again.ok()) return again;
    }
    const bool raw = stored_ || as_is_;
    Status written = raw ? zip_.add_entry_data(r.raw.data(), r.raw.size())
                         : zip_.add_entry_data(r.packed.data(), r.packed.size());
    if (!written.ok()) return written;
    if (as_is_) raw_crcs_.push_back(r.crc);
    crc_ =
        static_cast<std::uint32_t>(crc32_combine(crc_, r.crc, static_cast<z_off_t>(r.raw.size())));
    if (hash_) hash_->update(r.raw.data(), r.raw.size());
    done_.bytes_done += r.raw.size();
    if (!p.last) return success();

    // The marker was written from the first read: a file rewritten at the
    // same size in between would ship other bytes than the marker names.
    if (hash_) {
      Result<Sha256Digest> digest = hash_->finish();
      if (!digest.ok()) return digest.error_value();
      if (digest.value() != *f.sha256) return Error{name_of(f) + " changed while packing"};
    }
    if (as_is_) {
      zip_.entry_is_stored();
    } else if (!stored_ && zip_.entry_data_size() >= f.size) {
      const Path source = options_.build_dir.join(f.relative);
      Result<std::unique_ptr<File>> in = opener_.open_read(source);
      if (!in.ok()) return Error{"open " + source.text() + ": " + in.error()};
      Status again = zip_.store_entry_again(*in.value(), crc_);
      if (!again.ok()) return again;
    }
    return zip_.end_entry(crc_);
  }

  const PackOptions& options_;
  const PackPlan& plan_;
  const PackProgressFn& progress_;
  SharedOpener opener_;
  ZipWriter zip_;
  std::vector<Piece> pieces_;
  std::size_t jobs_;
  std::size_t window_;
  std::vector<PieceResult> results_;
  std::vector<std::unique_ptr<Deflater>> deflaters_;
  PackProgress done_;
  // The entry under way.
  bool stored_ = false;
  bool as_is_ = false;  // its pieces so far written as they are
  std::size_t entry_first_ = 0;
  std::vector<std::uint32_t> raw_crcs_;  // of the pieces written as they are
  std::unique_ptr<Deflater> rewriter_;
  std::uint32_t crc_ = 0;
  std::unique_ptr<Sha256> hash_;
};

// "3 s", "2 min 05 s", "1 h 02 min".
std::string duration(std::uint64_t seconds) {
  char text[48];
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "%u s", static_cast<unsigned>(seconds));
  } else if (seconds < 3600) {
    std::snprintf(text, sizeof text, "%u min %02u s", static_cast<unsigned>(seconds / 60),
                  static_cast<unsigned>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%u h %02u min", static_cast<unsigned>(seconds / 3600),
                  static_cast<unsigned>(seconds / 60 % 60));
  }
  return text;
}

}  // namespace

std::string progress_line(const PackProgress& p, std::uint64_t stage_ms) {
  std::string line = p.hashing ? "hashing: " : "packing: ";
  line += std::to_string(p.files_done) + "/" + std::to_string(p.files_total) + " files, " +
          human_bytes(p.bytes_done) + " of " + human_bytes(p.bytes_total);
  const std::uint64_t ms = std::max<std::uint64_t>(stage_ms, 1);
  const auto rate = static_cast<double>(p.bytes_done) * 1000 / static_cast<double>(ms);
  line += ", " + human_bytes(static_cast<std::uint64_t>(rate)) + "/s";
  // The rate so far gives the time left; none before a byte is done.
  if (p.bytes_done > 0 && p.bytes_done <= p.bytes_total) {
    const auto left = static_cast<double>(p.bytes_total - p.bytes_done) / rate;
    line += ", " + duration(static_cast<std::uint64_t>(std::llround(left))) + " left";
  }
  return line;
}

Result<std::uint64_t> pack_build(Platform& os, const PackOptions& options,
                                 const PackProgressFn& progress) {
  Result<PackPlan> plan = plan_pack(os, options, progress);
  if (!plan.ok()) return plan.error_value();
  return write_through_partial(os, options.archive, [&](File& out) {
    return ArchiveWriting(os, options, plan.value(), out, progress).run();
  });
}

int pack_command(Platform& os, const PackOptions& options, std::ostream& /*out*/,
                 std::ostream& err) {
  const bool terminal = !options.quiet && &err == &std::cerr && ::isatty(STDERR_FILENO) == 1;
  const std::uint64_t start = os.now_ms();
  std::uint64_t last_shown = 0;
  std::uint64_t stage_start = start;
  bool shown = false;
  PackProgress last;
  auto show = [&](const PackProgress& p) {
    const std::uint64_t now = os.now_ms();
    if (p.hashing != last.hashing) stage_start = now;
    last = p;
    if (!terminal) return;
    if (now - last_shown < 200 && p.files_done != p.files_total) return;
    last_shown = now;
    shown = true;
    err << "\r  " << progress_line(p, now - stage_start) << "\x1b[K" << std::flush;
  };
  if (options.base) {
    // The deltas take the time: their files and new bytes, the rate, and
    // the time left at that rate.
    auto show_deltas = [&](const PatchProgress& p) {
      if (!terminal) return;
      const std::uint64_t now = os.now_ms();
      if (now - last_shown < 200 && p.files_done != p.files_total) return;
      last_shown = now;
      shown = true;
      const std::uint64_t elapsed = std::max<std::uint64_t>(now - start, 1);
      const std::uint64_t rate = std::max<std::uint64_t>(p.bytes_done * 1000 / elapsed, 1);
      err << "\r  deltas: " << p.files_done << "/" << p.files_total << " files, "
          << human_bytes(p.bytes_done) << " of " << human_bytes(p.bytes_total) << ", "
          << human_bytes(rate) << "/s, " << seconds((p.bytes_total - p.bytes_done) * 1000 / rate)
          << " left\x1b[K" << std::flush;
    };
    Result<PatchSummary> patch = pack_patch(os, options, show_deltas);
    if (shown) err << "\n";
    if (!patch.ok()) {
      err << "brackmoss-publish pack: " << patch.error() << "\n";
      return 1;
    }
    // Even with -q: a file that goes whole against the studio's expectation.
    for (const std::string& refused : patch.value().refused_deltas) {
      err << "brackmoss-publish pack: note: shipped whole, the updater would refuse its delta: "
          << refused << "\n";
    }
    if (!options.quiet) err << patch_summary_text(options.archive, patch.value()) << "\n";
    return 0;
  }
  Result<std::uint64_t> packed = pack_build(os, options, show);
  if (shown) err << "\n";
  if (!packed.ok()) {
    err << "brackmoss-publish pack: " << packed.error() << "\n";
    return 1;
  }
  if (!options.quiet) {
    err << "packed " << options.archive.text() << ": " << last.files_total << " files, "
        << human_bytes(last.bytes_total) << " in, " << human_bytes(packed.value()) << " out, "
        << seconds(os.now_ms() - start) << "\n";
  }
  return 0;
}

}  // namespace bm::publish
