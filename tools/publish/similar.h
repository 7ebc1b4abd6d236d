// Finding the files a new file resembles, for a delta that reads more than
// the base file of its own name: a renamed or moved file, a pack named after
// its version ("pak-v12.pak" -> "pak-v13.pak"), a folder renamed, and files
// of one build near-identical to each other. Work stays bounded on builds of
// 100,000 files: names are looked up in maps, contents are compared by small
// sketches, and only a few candidates are ever kept for a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/file.h"
#include "base/result.h"

namespace bm::publish {

// A bottom-k sketch of a file's content: the smallest hashes of its 32-byte
// windows. Two files share about as many of their smallest hashes as their
// windows overlap, so comparing sketches estimates how much of one file's
// content the other holds.
struct Sketch {
  std::vector<std::uint64_t> hashes;  // ascending, at most kSketchSize
};
inline constexpr std::size_t kSketchSize = 64;

// Reads `file` from its start to its end.
Result<Sketch> sketch_of(File& file);
Sketch sketch_of(std::string_view bytes);

// The estimated share of windows the two files have in common, 0 to 1; 0
// when either is empty.
double resemblance(const Sketch& a, const Sketch& b);

// The name keys by which a file is found under another name, the most
// telling first: its path with every run of digits made one "#"
// ("lib/#.#-#/a.ko"), its parent folder's name with its own, its own name,
// and its own name with the digits made "#" ("pak-v#.pak").
std::vector<std::string> name_keys(std::string_view relative);

// Files by their name keys; each key keeps at most kPerKey files, so that no
// look-up grows with the build.
class NameIndex {
 public:
  static constexpr std::size_t kPerKey = 8;
  void add(std::string_view relative, std::size_t index);
  // The files sharing a key with `relative`, each once, those of the leaf
  // name first, at most `limit`.
  std::vector<std::size_t> find(std::string_view relative, std::size_t limit) const;

 private:
  std::unordered_map<std::string, std::vector<std::size_t>> by_key_;
};

// Sketches by their smallest hashes: files sharing one of them are the
// candidates for near-identical content. Each hash keeps at most kPerKey
// files.
class SketchIndex {
 public:
  static constexpr std::size_t kKeys = 8;
  static constexpr std::size_t kPerKey = 8;
  void add(const Sketch& sketch, std::size_t index);
  // The candidates for `sketch`, each once.
  std::vector<std::size_t> find(const Sketch& sketch) const;

 private:
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_hash_;
};

}  // namespace bm::publish
