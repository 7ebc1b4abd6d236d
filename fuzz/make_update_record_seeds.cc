// Writes the update_record fuzz target's seeds, whole records of both states
// made by the formatter (and some in the first version's form, which the
// parser still reads), into the folder given:
//   make_update_record_seeds fuzz/corpus/update_record
// With --check it writes nothing and fails when a seed in the folder is
// missing or differs, so a change of the record's format shows as a stale
// corpus until the seeds are made again.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "install/update_record.h"
#include "seed_files.h"

namespace {

using Seed = std::pair<std::string, bm::UpdateRecord>;

// Stamps as a real volume gives them: a size and a write time, one of them
// before 1970 (the time is signed).
bm::FileStamp stamp_of(const std::string& relative, std::int64_t time = 1767225600123456789) {
  return {relative.size() * 4096 + 17, time};
}

bm::RecordedFile added(std::string relative) {
  bm::RecordedFile f(relative, std::nullopt);
  f.set_written(stamp_of(relative));
  return f;
}
bm::RecordedFile linked(std::string relative) {
  return {std::move(relative), std::nullopt, /*link=*/true};
}
bm::RecordedFile replaced(std::string relative, std::uint64_t high, std::uint64_t low) {
  bm::RecordedFile f(relative, bm::FileIndex{high, low, stamp_of(relative, -86400)});
  f.set_written(stamp_of(relative));
  return f;
}

std::vector<Seed> seeds() {
  std::vector<Seed> out;
  {
    bm::UpdateRecord r;
    r.files = {replaced("Brackmoss.exe", 0x1, 0x2a), added("data/new.pak")};
    out.emplace_back("applying_no_marker", r);
    r.committed = true;
    out.emplace_back("committed_no_marker", r);
  }
  {
    bm::UpdateRecord r;
    r.previous_marker = std::vector<std::string>{".brackmoss-install", "Brackmoss.exe",
                                                 "data\\base.pak", "data/old.pak"};
    r.files = {replaced(".brackmoss-install", 0x7, 0x100), replaced("Brackmoss.exe", 0x7, 0x101),
               replaced("data/base.pak", 0x7, 0x102), added("data/new.pak")};
    r.source = "/tmp/brackmoss-staging-4242/Brackmoss";
    r.stale_files = {{3, bm::FileIndex{0x7, 0x103, stamp_of("data/old.pak")}}};
    out.emplace_back("applying_marker", r);
    r.committed = true;
    out.emplace_back("committed_marker", r);
  }
  {
    // Escapes: the escape byte, control bytes, a line feed, and UTF-8.
    bm::UpdateRecord r;
    r.previous_marker = std::vector<std::string>{"100%.txt", "tab\there.txt", "line\nfeed.txt"};
    r.files = {replaced("100%.txt", 0xffffffffffffffff, 0xffffffffffffffff),
               added("donn\xc3\xa9"
                     "es/\xe6\x97\xa5\xe6\x9c\xac.txt"),
               added("%25.txt"), replaced("z.txt", 0, 0)};
    out.emplace_back("applying_escaped", r);
    r.committed = true;
    out.emplace_back("committed_escaped", r);
  }
  {
    // Links that stood at targets: never written through, never touched.
    bm::UpdateRecord r;
    r.previous_marker = std::vector<std::string>{"Brackmoss.exe", "levels"};
    r.files = {replaced("Brackmoss.exe", 0x5, 0x6), linked("levels/big.pak"), linked("launcher")};
    out.emplace_back("applying_links", r);
    r.committed = true;
    out.emplace_back("committed_links", r);
  }
  {
    // A build whose names differ only in case, and a backup's name.
    bm::UpdateRecord r;
    r.previous_marker = std::vector<std::string>{"a.txt"};
    r.files = {replaced("a.txt", 0x3, 0x10), added("A.TXT.BMBAK")};
    out.emplace_back("applying_case", r);
  }
  {
    bm::UpdateRecord r;
    r.previous_marker = std::vector<std::string>{};
    out.emplace_back("committed_empty", [&] {
      r.committed = true;
      return r;
    }());
  }
  {
    bm::UpdateRecord r;
    r.previous_marker = std::vector<std::string>{};
    for (int i = 0; i < 64; ++i) {
      const std::string name = "data/level" + std::to_string(i) + ".pak";
      r.previous_marker->push_back(name);
      r.files.push_back(i % 3 == 0 ? added(name)
                                   : replaced(name, 0x2, static_cast<std::uint64_t>(i) << 20));
    }
    out.emplace_back("applying_many", r);
  }
  return out;
}

// A record as an updater of the first version wrote it: no source line, a
// stale entry without its identity, a file line with the previous file's
// index alone and no stamp of the copy (there are no link lines in it),
// under the first version's header, with the checksum made anew.
std::string as_version1(const std::string& text) {
  std::istringstream in(text);
  std::string body = "brackmoss-update 1\n";
  std::string line;
  std::getline(in, line);  // the current header
  while (std::getline(in, line)) {
    if (line.rfind("end ", 0) == 0 || line.rfind("source ", 0) == 0) continue;
    if (line.rfind("stale ", 0) == 0) {
      line = "stale " + line.substr(line.find(' ', 6) + 1);
    } else if (line.rfind("file ", 0) == 0) {
      const std::size_t previous_end = line.find(' ', 5);
      std::string previous = line.substr(5, previous_end - 5);
      if (previous != "-")
        previous = previous.substr(0, previous.find(':', previous.find(':') + 1));
      line = "file " + previous + " " + line.substr(line.find(' ', previous_end + 1) + 1);
    }
    body += line + "\n";
  }
  const auto sum = static_cast<unsigned long>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  char end[32];
  std::snprintf(end, sizeof end, "end %lx\n", sum);
  return body + end;
}

std::vector<std::pair<std::string, std::string>> texts() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, record] : seeds()) {
    const std::string text = bm::format_update_record(record);
    out.emplace_back(name, text);
    const bool links = std::any_of(record.files.begin(), record.files.end(),
                                   [](const bm::RecordedFile& f) { return f.link(); });
    if (!links && record.previous_marker) out.emplace_back("v1_" + name, as_version1(text));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  return seeds::write_or_check(argc, argv, "make_update_record_seeds", texts(),
                               seeds::refusal_of(bm::parse_update_record));
}
