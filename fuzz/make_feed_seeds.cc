// Writes the feed fuzz target's seeds, feeds as the publisher writes them
// (its writer's text), into the folder given:
//   make_feed_seeds fuzz/corpus/feed
// With --check it writes nothing and fails when a seed in the folder is
// missing or differs, so a change of the feed's format shows as a stale
// corpus until the seeds are made again.
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "seed_files.h"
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

  // Format 2: every field it knows, a halt on a beta channel, and fields of
  // a later publisher (unknown, so skipped) between the known ones.
  feed.format = 2;
  feed.channel = "stable";
  feed.rollout = 2550;
  feed.min_version = "1.5";
  feed.critical = true;
  feed.notes = "https://example.com/notes/2.0.1 \xc3\xa9";
  feed.mirrors = {"https://b.example.com/games/", "http://10.0.0.2:8080/"};
  out.emplace_back("format2_all_fields", bm::feed_file_text(feed, hex_of('c', 1024)));

  feed.channel = "beta_2";
  feed.rollout = 0;
  feed.min_version.clear();
  feed.critical = false;
  feed.notes.clear();
  feed.mirrors.clear();
  out.emplace_back("format2_halt", bm::feed_file_text(feed, hex_of('b', 1024)));

  feed.rollout = 5;
  std::string grown = bm::feed_file_text(feed, hex_of('a', 1024));
  grown.insert(grown.find("sequence\t"), "cdn-hint\tb.example.com\t1\n");
  grown.insert(grown.find("full\t"), "x-wave\t3\nx-wave\t4\n");
  out.emplace_back("format2_unknown_fields", grown);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  return seeds::write_or_check(argc, argv, "make_feed_seeds", texts(),
                               seeds::refusal_of(bm::parse_feed_file));
}
