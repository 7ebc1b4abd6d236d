// Where an executable's delta goes, section by section: matches a base and
// a new executable as the publisher does, predicts the references as the
// reference transform does, and prints per section of the new file how many
// bytes came from the base, how many of those differ from the base and from
// the prediction, how many went literal, and what the differences left
// after the prediction cost: the runs and changes streams, zstd level 19 in
// segments as the delta cuts them, made again with that section's
// differences left out. bench/exe_delta.sh's numbers are whole deltas; this
// says which part of the file they pay for. Format 3 (the default) or 4
// takes the moves and matches as that format's publisher does; --dump
// writes the operations, the moves and each mispredicted byte's offset in
// the new file to stderr.
//
// usage: bench_exe_anatomy BASE NEW [3|4] [--dump]
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "package/code_references.h"
#include "package/delta2.h"
#include "platform/platform.h"
#include "publish/delta2_encoder.h"
#include "publish/exe_layout.h"

namespace {

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint64_t le(const std::string& f, std::uint64_t at, int size) {
  std::uint64_t v = 0;
  if (at + static_cast<std::uint64_t>(size) > f.size()) return 0;
  for (int i = size - 1; i >= 0; --i) {
    v = (v << 8) |
        static_cast<unsigned char>(f[static_cast<std::size_t>(at) + static_cast<std::size_t>(i)]);
  }
  return v;
}

struct Section {
  std::string name;
  std::uint64_t offset, size;
};

// The file-backed sections of a PE32+ or ELF64 file, by offset.
std::vector<Section> sections_of(const std::string& f) {
  std::vector<Section> out;
  if (f.rfind("MZ", 0) == 0) {
    const std::uint64_t pe = le(f, 0x3C, 4);
    const std::uint64_t count = le(f, pe + 6, 2);
    const std::uint64_t table = pe + 24 + le(f, pe + 20, 2);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t s = table + 40 * i;
      std::string name = f.substr(static_cast<std::size_t>(s), 8);
      name = name.substr(0, name.find('\0'));
      out.push_back({name, le(f, s + 20, 4), std::min(le(f, s + 16, 4), le(f, s + 8, 4))});
    }
  } else {
    const std::uint64_t table = le(f, 0x28, 8);
    const std::uint64_t esize = le(f, 0x3A, 2);
    const std::uint64_t count = le(f, 0x3C, 2);
    const std::uint64_t names = table + esize * le(f, 0x3E, 2);
    const std::uint64_t names_at = le(f, names + 24, 8);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t s = table + esize * i;
      if (le(f, s + 4, 4) == 8) continue;  // no bits
      const std::string name = f.c_str() + names_at + le(f, s, 4);
      out.push_back({name, le(f, s + 24, 8), le(f, s + 32, 8)});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const Section& a, const Section& b) { return a.offset < b.offset; });
  return out;
}

std::string section_at(const std::vector<Section>& sections, std::uint64_t offset) {
  std::string name = "(headers)";
  for (const Section& s : sections) {
    if (s.size == 0) continue;
    if (offset >= s.offset && offset < s.offset + s.size) return s.name;
    if (s.offset > offset) break;
  }
  return name;
}

std::size_t packed(const std::string& s) {
  if (s.empty()) return 0;
  std::string out(ZSTD_compressBound(s.size()), '\0');
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 19);
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, bm::kDelta2WindowLog);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), s.data(), s.size());
  ZSTD_freeCCtx(c);
  return n;
}

// The runs and changes streams of `diff`, packed per segment's worth.
std::size_t sparse_cost(const std::string& diff) {
  std::size_t total = 0;
  for (std::size_t from = 0; from < diff.size(); from += bm::kDelta2SegmentOutput) {
    const std::string d = diff.substr(from, bm::kDelta2SegmentOutput);
    std::string runs;
    std::string changes;
    std::size_t i = 0;
    while (i < d.size()) {
      const std::size_t z = i;
      while (i < d.size() && d[i] == 0) ++i;
      const std::size_t b = i;
      while (i < d.size() && d[i] != 0) ++i;
      bm::append_varint(runs, b - z);
      bm::append_varint(runs, i - b);
      changes.append(d, b, i - b);
    }
    total += packed(runs) + packed(changes);
  }
  return total;
}

struct Tally {
  std::uint64_t added = 0, differ = 0, mispredicted = 0, literal = 0;
  std::string literal_bytes;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: bench_exe_anatomy BASE NEW [3|4] [--dump]\n");
    return 2;
  }
  const int format = argc > 3 && std::string(argv[3]) == "4" ? 4 : 3;
  const bool dump = std::string(argv[argc - 1]) == "--dump";
  const std::string old_bytes = slurp(argv[1]);
  const std::string new_bytes = slurp(argv[2]);
  bm::Platform& os = bm::system_platform(argc, argv);
  auto base = os.open_read(bm::Path(argv[1]));
  auto target = os.open_read(bm::Path(argv[2]));
  if (!base.ok() || !target.ok()) return 1;
  bm::publish::Delta2Options options;
  options.format = 3;
  bm::publish::Delta2Piece piece;
  for (const auto& part : bm::publish::delta2_parts(old_bytes.size(), new_bytes.size(), options)) {
    bm::Status s = bm::publish::match_delta2_part(*base.value(), *target.value(), part,
                                                  [&](bm::publish::Delta2Piece p) {
                                                    piece = std::move(p);
                                                    return bm::success();
                                                  });
    if (!s.ok()) return 1;
  }
  const auto old_layout = bm::publish::read_exe_layout(old_bytes);
  const auto new_layout = bm::publish::read_exe_layout(new_bytes);
  if (!old_layout || !new_layout) {
    std::fprintf(stderr, "not an executable pair\n");
    return 1;
  }
  const bm::CodeTransform t =
      bm::publish::code_transform_of(*old_layout, *new_layout, piece, format == 4);
  if (format == 4) {
    // Matched again against the base as predicted, as format 4's publisher
    // does; the differences against the base itself.
    std::string predicted = old_bytes;
    bm::predict_references(t, 0, reinterpret_cast<unsigned char*>(predicted.data()),
                           predicted.size());
    bm::BytesReader predicted_file(predicted);
    for (const auto& part :
         bm::publish::delta2_parts(old_bytes.size(), new_bytes.size(), options)) {
      bm::Status s = bm::publish::match_delta2_part(predicted_file, *target.value(), part,
                                                    [&](bm::publish::Delta2Piece p) {
                                                      piece = std::move(p);
                                                      return bm::success();
                                                    });
      if (!s.ok()) return 1;
    }
    std::uint64_t at = 0;
    unsigned char* d = piece.bytes.data();
    for (const bm::publish::Delta2Op& op : piece.ops) {
      for (std::uint64_t i = 0; i < op.add; ++i) {
        d[i] = static_cast<unsigned char>(new_bytes[at + i] - old_bytes[op.at + i]);
      }
      d += op.add + op.literal;
      at += op.add + op.literal;
    }
  }
  const std::vector<Section> sections = sections_of(new_bytes);
  if (dump) {
    for (const bm::AddressMove& m : t.moves) {
      std::fprintf(stderr, "move %llx %lld\n", static_cast<unsigned long long>(m.from),
                   static_cast<long long>(m.by));
    }
  }

  std::string diff;  // against the prediction, in the delta's order
  std::vector<std::string> owner;
  std::map<std::string, Tally> tally;
  std::uint64_t at_new = 0;
  const unsigned char* bytes = piece.bytes.data();
  std::vector<unsigned char> predicted;
  for (const bm::publish::Delta2Op& op : piece.ops) {
    if (dump) {
      std::fprintf(stderr, "op new %llx old %llx add %llu literal %llu\n",
                   static_cast<unsigned long long>(at_new), static_cast<unsigned long long>(op.at),
                   static_cast<unsigned long long>(op.add),
                   static_cast<unsigned long long>(op.literal));
    }
    // Cut as the segments cut additions: the prediction reads one at a time.
    predicted.assign(old_bytes.begin() + static_cast<std::ptrdiff_t>(op.at),
                     old_bytes.begin() + static_cast<std::ptrdiff_t>(op.at + op.add));
    bm::predict_references(t, op.at, predicted.data(), predicted.size());
    for (std::uint64_t i = 0; i < op.add; ++i) {
      const std::string name = section_at(sections, at_new + i);
      Tally& s = tally[name];
      const auto nw = static_cast<unsigned char>(new_bytes[at_new + i]);
      ++s.added;
      if (bytes[i] != 0) ++s.differ;
      const auto d = static_cast<unsigned char>(nw - predicted[i]);
      if (d != 0) ++s.mispredicted;
      if (d != 0 && dump)
        std::fprintf(stderr, "%llu\n", static_cast<unsigned long long>(at_new + i));
      diff.push_back(static_cast<char>(d));
      owner.push_back(name);
    }
    for (std::uint64_t i = 0; i < op.literal; ++i) {
      Tally& s = tally[section_at(sections, at_new + op.add + i)];
      ++s.literal;
      s.literal_bytes.push_back(new_bytes[at_new + op.add + i]);
    }
    bytes += op.add + op.literal;
    at_new += op.add + op.literal;
  }
  const std::size_t whole = sparse_cost(diff);
  std::printf("%zu ops, %zu moves, %zu regions; differences after the prediction: %zu B packed\n",
              piece.ops.size(), t.moves.size(), t.regions.size(), whole);
  std::printf("%-22s %9s %9s %9s %9s %9s %9s\n", "section", "added", "differ", "mispred", "literal",
              "diff B", "lit B");
  for (const auto& [name, s] : tally) {
    std::string without = diff;
    for (std::size_t i = 0; i < without.size(); ++i) {
      if (owner[i] == name) without[i] = 0;
    }
    const std::size_t cost = whole - sparse_cost(without);
    std::printf("%-22s %9llu %9llu %9llu %9llu %9zu %9zu\n", name.c_str(),
                static_cast<unsigned long long>(s.added), static_cast<unsigned long long>(s.differ),
                static_cast<unsigned long long>(s.mispredicted),
                static_cast<unsigned long long>(s.literal), cost, packed(s.literal_bytes));
  }
  return 0;
}
