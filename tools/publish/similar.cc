#include "publish/similar.h"

#include <algorithm>
#include <set>

namespace bm::publish {

namespace {

constexpr std::size_t kWindow = 32;
constexpr std::uint64_t kBase = 0x100000001b3ull;

// The rolling hash's factor for the byte that leaves the window.
constexpr std::uint64_t leaving_factor() {
  std::uint64_t f = 1;
  for (std::size_t i = 0; i < kWindow; ++i) f *= kBase;
  return f;
}

// The rolling hash spreads poorly in its low bits: mixed before ranking.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Keeps the smallest distinct hashes seen.
class Bottom {
 public:
  void offer(std::uint64_t h) {
    if (kept_.size() == kSketchSize && h >= *kept_.rbegin()) return;
    if (!kept_.insert(h).second) return;
    if (kept_.size() > kSketchSize) kept_.erase(std::prev(kept_.end()));
  }
  Sketch sketch() const { return Sketch{std::vector<std::uint64_t>(kept_.begin(), kept_.end())}; }

 private:
  std::set<std::uint64_t> kept_;
};

// Feeds bytes through the rolling window, piece by piece.
class Roller {
 public:
  void feed(const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char leaving = ring_[at_];
      ring_[at_] = p[i];
      at_ = (at_ + 1) % kWindow;
      hash_ = hash_ * kBase + p[i] + 1;
      if (seen_ >= kWindow) {
        hash_ -= kLeaving * (std::uint64_t{leaving} + 1);
      } else {
        ++seen_;
      }
      if (seen_ == kWindow) bottom_.offer(mix(hash_));
    }
  }
  Sketch sketch() const { return bottom_.sketch(); }

 private:
  static constexpr std::uint64_t kLeaving = leaving_factor();
  unsigned char ring_[kWindow] = {};
  std::size_t at_ = 0;
  std::size_t seen_ = 0;
  std::uint64_t hash_ = 0;
  Bottom bottom_;
};

std::string_view leaf_of(std::string_view relative) {
  const std::size_t slash = relative.find_last_of('/');
  return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

// Every run of digits made one "#".
std::string digits_shape(std::string_view text) {
  std::string shape;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (!digit) {
      shape.push_back(text[i]);
    } else if (i == 0 || !(text[i - 1] >= '0' && text[i - 1] <= '9')) {
      shape.push_back('#');
    }
  }
  return shape;
}

void add_capped(std::vector<std::size_t>& list, std::size_t index, std::size_t cap) {
  if (list.size() < cap) list.push_back(index);
}

}  // namespace

Result<Sketch> sketch_of(File& file) {
  Status at_start = file.seek(0);
  if (!at_start.ok()) return at_start.error_value();
  Roller roller;
  // No larger than the file: a buffer of 1 MiB for each of thousands of
  // small files is mapped and unmapped each time (main.cc's allocator
  // settings), which costs more than the hashing.
  Result<std::uint64_t> size = file.size();
  const std::uint64_t most = std::uint64_t{1} << 20;
  std::vector<unsigned char> buffer(
      static_cast<std::size_t>(size.ok() ? std::min(most, size.value() + 1) : most));
  for (;;) {
    Result<std::size_t> n = file.read(buffer.data(), buffer.size());
    if (!n.ok() && n.error_kind() == ErrorKind::kInterrupted) continue;
    if (!n.ok()) return n.error_value();
    if (n.value() == 0) break;
    roller.feed(buffer.data(), n.value());
  }
  return roller.sketch();
}

Sketch sketch_of(std::string_view bytes) {
  Roller roller;
  roller.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return roller.sketch();
}

double resemblance(const Sketch& a, const Sketch& b) {
  if (a.hashes.empty() || b.hashes.empty()) return 0;
  // The smallest kSketchSize hashes of the union, and how many of them both
  // hold.
  std::size_t i = 0;
  std::size_t j = 0;
  std::size_t taken = 0;
  std::size_t shared = 0;
  while (taken < kSketchSize && (i < a.hashes.size() || j < b.hashes.size())) {
    if (j == b.hashes.size() || (i < a.hashes.size() && a.hashes[i] < b.hashes[j])) {
      ++i;
    } else if (i == a.hashes.size() || b.hashes[j] < a.hashes[i]) {
      ++j;
    } else {
      ++shared;
      ++i;
      ++j;
    }
    ++taken;
  }
  return static_cast<double>(shared) / static_cast<double>(taken);
}

std::vector<std::string> name_keys(std::string_view relative) {
  const std::string_view leaf = leaf_of(relative);
  const std::string_view folder =
      relative.size() > leaf.size() ? relative.substr(0, relative.size() - leaf.size() - 1) : "";
  const std::string_view parent = leaf_of(folder);
  // The most telling first: the whole path with other digits (a folder
  // named after its version), the file in a folder of the same name (a
  // folder above renamed), the file name, the file name with other digits.
  std::vector<std::string> keys;
  const auto add = [&keys](std::string key) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  };
  add("/" + digits_shape(relative));
  if (!parent.empty()) add(">" + std::string(parent) + "/" + std::string(leaf));
  add("=" + std::string(leaf));
  add("#" + digits_shape(leaf));
  return keys;
}

void NameIndex::add(std::string_view relative, std::size_t index) {
  for (const std::string& key : name_keys(relative)) add_capped(by_key_[key], index, kPerKey);
}

std::vector<std::size_t> NameIndex::find(std::string_view relative, std::size_t limit) const {
  std::vector<std::size_t> found;
  for (const std::string& key : name_keys(relative)) {
    const auto listed = by_key_.find(key);
    if (listed == by_key_.end()) continue;
    for (const std::size_t i : listed->second) {
      if (found.size() == limit) return found;
      if (std::find(found.begin(), found.end(), i) == found.end()) found.push_back(i);
    }
  }
  return found;
}

void SketchIndex::add(const Sketch& sketch, std::size_t index) {
  for (std::size_t k = 0; k < std::min(kKeys, sketch.hashes.size()); ++k) {
    add_capped(by_hash_[sketch.hashes[k]], index, kPerKey);
  }
}

std::vector<std::size_t> SketchIndex::find(const Sketch& sketch) const {
  std::vector<std::size_t> found;
  for (std::size_t k = 0; k < std::min(kKeys, sketch.hashes.size()); ++k) {
    const auto listed = by_hash_.find(sketch.hashes[k]);
    if (listed == by_hash_.end()) continue;
    for (const std::size_t i : listed->second) {
      if (std::find(found.begin(), found.end(), i) == found.end()) found.push_back(i);
    }
  }
  return found;
}

}  // namespace bm::publish
