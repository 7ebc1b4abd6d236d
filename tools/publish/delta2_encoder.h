// The publisher's delta of format 2 (package/delta2.h): byte-granular
// matches found over a suffix array of the base, each grown into an
// approximate match whose differences go to the difference stream, so that
// code whose addresses moved still comes from the base; what matches nothing
// goes literal. The streams are cut into segments and compressed with zstd.
//
// Memory: a file is matched in pieces of the new file against a window of
// the base around the same relative place (the whole base when it fits), so
// the encoder holds at most the window, its suffix array (4 bytes a byte),
// the piece and one segment, whatever the files' sizes.
#pragma once

#include <cstdint>

#include "base/file.h"
#include "base/result.h"

namespace bm::publish {

// Format 3 (package/delta2.h) is the same matching with the difference
// stream coded as runs of zeros and the changes between them, and, for a
// pair of x86-64 executables of one kind that fit one piece, the reference
// transform (package/code_references.h): the matches are found first, the
// moves of the image made from them, and each segment's differences taken
// against the base's bytes or their prediction, whichever packs smaller;
// the transform is kept when it saves more than its own bytes, else the
// delta is the plain one.
struct Delta2Options {
  int format = 2;  // 2 or 3
  // zstd's, for the control and literal streams. The difference stream
  // holds most of the bytes, mostly zeros: level 15 makes it 2 to 7 % larger
  // than level 19 on real executables, in half the time.
  int level = 19;
  int difference_level = 15;
  // Format 3's runs and changes streams.
  int runs_level = 19;
  int changes_level = 19;
  // Whether format 3 also tries each segment's differences dense, as one
  // change, and keeps the smaller.
  bool dense_too = true;
  // Whether format 3 may predict x86-64 executables' references
  // (package/code_references.h), for files of one piece.
  bool transform = true;
  std::uint64_t base_window = std::uint64_t{64} << 20;
  std::uint64_t new_piece = std::uint64_t{32} << 20;
};

struct Delta2Stats {
  std::uint64_t bytes = 0;    // the delta stream's, magic included
  std::uint64_t added = 0;    // new bytes made from the base's plus a difference
  std::uint64_t literal = 0;  // new bytes carried as they are
  std::uint64_t segments = 0;
};

// Writes the delta (magic and segments) that rebuilds `target` from `base`
// to `out`. Both are read from their start; fails with the first read or
// write error.
Result<Delta2Stats> encode_delta2(File& base, File& target, File& out,
                                  const Delta2Options& options = {});

}  // namespace bm::publish
