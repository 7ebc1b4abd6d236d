// Writes the feed fuzz target's seeds, feeds as the publisher writes them
// (its writer's text), into the folder given:
//   make_feed_seeds fuzz/corpus/feed
// With --check it writes nothing and fails when a seed in the folder is
// missing or differs, so a change of the feed's format shows as a stale
// corpus until the seeds are made again.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "verify/feed.h"

namespace {

std::string hex_of(char digit, std::size_t size) { return std::string(size, digit); }

bm::FeedEntry entry(std::string base, std::uint64_t size, char digit, std::string name,
                    std::string path) {
  return {std::move(base),     size,           hex_of(digit, 64), std::move(name),
          hex_of(digit, 1024), std::move(path)};
}

std::vector<std::pair<std::string, std::string>> texts() {
  std::vector<std::pair<std::string, std::string>> out;
  bm::Feed feed;
  feed.sequence = 1767312000;
  feed.expires = 1768521600;
  feed.version = "2.0";
  feed.build = hex_of('2', 64);
  feed.full = entry("", 1048576, 'a', "update-2.0.zip", "update-2.0.zip");
  out.emplace_back("full_only", bm::feed_file_text(feed, hex_of('f', 1024)));

  feed.patches.push_back(
      entry(hex_of('1', 64), 4096, 'b', "patch-1.0-2.0.zip", "patch-1.0-2.0.zip"));
  out.emplace_back("one_patch", bm::feed_file_text(feed, hex_of('e', 1024)));

  feed.sequence = 7;
  feed.version = "2.0.1-beta+7";
  feed.full.path = "beta/2.0.1/update-2.0.1.zip";
  feed.patches.push_back(entry(hex_of('0', 63) + "9", 0, 'c', "patch-1.5-2.0.1.zip",
                               "beta/2.0.1/patches/patch-1.5-2.0.1.zip"));
  out.emplace_back("two_patches_below", bm::feed_file_text(feed, hex_of('d', 512)));
  return out;
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc == 3 && std::string(argv[1]) == "--check";
  if (argc != 2 && !check) {
    std::fprintf(stderr, "usage: make_feed_seeds [--check] DIR\n");
    return 2;
  }
  const std::string dir = argv[argc - 1];
  int status = 0;
  for (const auto& [name, text] : texts()) {
    // A seed the parser refuses would only test the refusal.
    const bm::Result<bm::SignedFeed> parsed = bm::parse_feed_file(text);
    if (!parsed.ok()) {
      std::fprintf(stderr, "%s does not parse: %s\n", name.c_str(), parsed.error().c_str());
      return 1;
    }
    const std::string path = dir + "/" + name;
    if (check) {
      if (read(path) != text) {
        std::fprintf(stderr, "%s is missing or stale: run make_feed_seeds %s\n", path.c_str(),
                     dir.c_str());
        status = 1;
      }
      continue;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return status;
}
