// The deltas of a patch, made on every core. Each file's delta is work of
// its own, and a large file's format 2 delta is split further, as its
// encoder cuts it (delta2_encoder.h): each part's window is indexed once,
// its spans are matched apart against that index and its segments
// compressed apart, so one large file does not keep the other cores idle.
// So is format 3's; a delta that may carry the reference transform, which
// needs all of the file's matches before its first segment, gathers its
// spans' matches in order, plans the transform and cuts its segments on one
// worker, and packs the segments apart both ways, keeping the transform or
// not once all are packed. What runs at once is
// bounded by the number of workers and by the memory the running work
// holds, what waits to be written in order by the same bound. The deltas
// are the bytes one worker makes, whatever the number of workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "package/file_sum.h"
#include "platform/platform.h"
#include "publish/delta2_encoder.h"
#include "publish/delta_encoder.h"
#include "publish/zip_writer.h"

namespace bm::publish {

// Writes the delta stream (magic and operations) that rebuilds `target`
// from `base` to `out`; gives the stream's length and what it holds.
struct DeltaWritten {
  std::uint64_t bytes = 0;
  DeltaStats stats;
};
Result<DeltaWritten> write_delta(File& base, File& target, File& out);
// The same in format 2, 3 or 4 (package/delta2.h); `stats.copied` counts the
// bytes made from the base's.
Result<DeltaWritten> write_delta2(File& base, File& target, File& out, int format = 2);

// What a delta's source must be: its size and digest as an install marker
// records them, and its name in errors ("base file data/a.pak").
struct RecordedSource {
  FileSum sum;
  std::string name;
};

// The delta of one new file from its base version, or from several files
// read one after the other as one (package/source_chain.h).
struct DeltaJob {
  std::vector<Path> sources;
  Path target;             // the new build's file
  Path out;                // where its delta goes
  std::string relative;    // the new file's name, for errors
  std::uint64_t size = 0;  // the new file's, as planned
  // One for each source, when given: each is then proved to be that file by
  // the reads that make the delta (publish/proven_source.h), and a source
  // that is not fails the delta.
  std::vector<RecordedSource> recorded;
  // Where the new file goes deflated as the archive would carry it whole,
  // for the writer to take as it is should the delta not be kept; none: its
  // size only is measured.
  std::optional<Path> whole_out;
};

// A delta made, with the size the file would take shipped whole: a format 1
// delta's literal bytes deflate as the file would, so the file's own size
// stands for that; a format 2 delta is compressed already and is weighed
// against the file as the archive would carry it (deflated at `level`).
struct DeltaOfFile {
  DeltaWritten delta;
  std::uint64_t whole_size = 0;
  // At DeltaJob::whole_out, when the file deflates smaller than it is: the
  // entry's data and the digest of the bytes they hold.
  struct Whole {
    DeflatedData data;
    Sha256Digest sha256{};
  };
  std::optional<Whole> whole;
};

struct DeltaWorkOptions {
  bool format2 = true;  // format 2 or, with `delta2.format` 3 or 4, that format
  int level = 6;
  std::size_t jobs = 1;
  std::uint64_t memory = 0;  // the work in flight; see WorkPool
  Delta2Options delta2;
  // Called after each delta made, one call at a time: how many files, and
  // how many of their bytes, are done.
  std::function<void(std::size_t files, std::uint64_t bytes)> progress;
};

// Makes every job's delta. Gives them in the jobs' order. On a failure, work
// on later files stops, and the error is that of the first file, in the
// jobs' order, that failed: the same as one worker gives.
Result<std::vector<DeltaOfFile>> make_deltas(Platform& os, const std::vector<DeltaJob>& jobs,
                                             const DeltaWorkOptions& options);

// What a file takes in an archive when shipped whole: its deflated size at
// `level`, or its own size where the writer would store it.
Result<std::uint64_t> whole_entry_size(File& file, std::uint64_t size, int level);

}  // namespace bm::publish
