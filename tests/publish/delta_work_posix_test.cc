#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "crypto/crypto.h"
#include "package/archive_layout.h"
#include "package/patch_format.h"
#include "publish/delta_work.h"
#include "publish/pack.h"
#include "publish/patch.h"
#include "support/faulty_platform.h"
#include "support/memory_file.h"
#include "support/rebuild.h"
#include "support/releases_posix.h"
#include "support/test_util.h"
#include "support/tiny_executable.h"

namespace bm::publish {
namespace {

using test::noise;
using test::read_file;
using test::real_os;
using test::TempDir;
using test::write_file;

// `text` with `count` bytes flipped, evenly spread, and `insert` put in at
// a third of the way: the addresses after it all move.
std::string edited(std::string text, int count, const std::string& insert = "") {
  for (int i = 1; i <= count; ++i) {
    const std::size_t at =
        text.size() * static_cast<std::size_t>(i) / static_cast<std::size_t>(count + 1);
    text[at] = static_cast<char>(~text[at]);
  }
  text.insert(text.size() / 3, insert);
  return text;
}

// A patch of several files in format 2, with windows and pieces so small
// that the large files are matched in many parts: one whose base is much
// larger than a window (a part per piece), one whose base fits in one (one
// part of many pieces), and small files of one piece each.
class DeltaWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An updater that reads formats 1 2: the streams go by path, which the
    // rebuild check below finds them by.
    const std::string marker = kDeltaFormatsMarker;
    write_file(updater_,
               std::string("MZ\0", 3) + marker.substr(0, marker.find(':') + 1) + " 1 2" + '\0');
    const std::string large = noise(600u << 10, 3);
    const std::string fits = noise(40u << 10, 4);
    put("Game.exe", "MZ 1", "MZ 1");
    const std::string first = noise(2000, 6);
    put("data/a.bin", first, edited(first, 1));
    put("data/large.pak", large, edited(large, 40, noise(3000, 5)));
    put("data/fits.pak", fits, edited(fits + fits + fits + fits + fits, 9));
    for (int i = 0; i < 8; ++i) {
      const std::string small =
          noise(3000 + 700 * static_cast<std::size_t>(i), 20u + static_cast<std::uint32_t>(i));
      put("data/small" + std::to_string(i) + ".bin", small, edited(small, 2));
    }
    ASSERT_TRUE(pack_build(real_os(), options(v1_, base_)).ok());
  }

  // Each delta make_deltas writes with these options is the encoder's alone.
  void put(const std::string& name, const std::string& v1, const std::string& v2) {
    write_file(v1_.join(name), v1);
    write_file(v2_.join(name), v2);
    names_.push_back(name);
  }

  PackOptions options(const Path& build, const Path& archive) const {
    PackOptions o;
    o.build_dir = build;
    o.archive = archive;
    o.exe = "Game.exe";
    o.delta2.base_window = 64u << 10;
    o.delta2.new_piece = 32u << 10;
    return o;
  }

  PackOptions patch_options(std::size_t jobs, const Path& archive) const {
    PackOptions o = options(v2_, archive);
    o.base = base_;
    o.base_updater = updater_;
    o.jobs = jobs;
    return o;
  }

  // The index of a new build's file among the patch's files, which names
  // its delta in the scratch directory.
  std::size_t index_of(const std::string& relative) {
    Result<PackPlan> plan = plan_pack(real_os(), options(v2_, tmp_ / "unused.zip"));
    EXPECT_TRUE(plan.ok());
    for (std::size_t i = 0; plan.ok() && i < plan.value().marker_files.size(); ++i) {
      if (plan.value().marker_files[i].relative == relative) return i;
    }
    ADD_FAILURE() << "no " << relative;
    return 0;
  }

  // A delta of each changed file of the fixture, in its order, into tmp_.
  std::vector<DeltaJob> jobs() const {
    std::vector<DeltaJob> out;
    for (const std::string& name : names_) {
      if (name == "Game.exe") continue;
      const std::string target = read_file(v2_.join(name));
      out.push_back(DeltaJob{{v1_.join(name)},
                             v2_.join(name),
                             tmp_ / (name.substr(name.find('/') + 1) + ".d"),
                             name,
                             target.size(),
                             {recorded(name)},
                             std::nullopt});
    }
    return out;
  }

  // The base's file as its marker records it.
  RecordedSource recorded(const std::string& relative) const {
    const std::string bytes = read_file(v1_.join(relative));
    return {FileSum{bytes.size(), sha256_of(bytes).value()}, "base file " + relative};
  }

  // The one delta of `relative` from the base's file of that name, its
  // source's sum as the marker records it, written to tmp_/x.d.
  std::vector<DeltaJob> one_job(const std::string& relative) const {
    return {{{v1_.join(relative)},
             v2_.join(relative),
             tmp_ / "x.d",
             relative,
             read_file(v2_.join(relative)).size(),
             {recorded(relative)},
             std::nullopt}};
  }

  TempDir tmp_;
  Path v1_ = tmp_ / "v1";
  Path v2_ = tmp_ / "v2";
  Path base_ = tmp_ / "base.zip";
  Path updater_ = tmp_ / "updater.exe";
  std::vector<std::string> names_;
};

// Rebuilds each delta of the patch from the base's file, as the updater
// would, and gives how many there were.
int check_rebuilds(const Path& patch, const Path& v1, const Path& v2) {
  int deltas = 0;
  const std::string prefix = "Brackmoss-patch/deltas/";
  for (const auto& [name, stream] :
       test::zip_entries(patch, [&](const std::string& n) { return n.starts_with(prefix); })) {
    const std::string relative = name.substr(prefix.size());
    SCOPED_TRACE(relative);
    EXPECT_TRUE(test::rebuilt(stream, read_file(v1.join(relative))) ==
                read_file(v2.join(relative)));
    ++deltas;
  }
  return deltas;
}

// However many workers, and however little memory they may hold (one part
// at a time), the patch has the bytes one worker writes, and its deltas
// rebuild the new files.
TEST_F(DeltaWorkTest, AnyNumberOfWorkersGivesTheSameBytes) {
  const Path one = tmp_ / "one.zip";
  ASSERT_TRUE(pack_patch(real_os(), patch_options(1, one)).ok());
  EXPECT_EQ(check_rebuilds(one, v1_, v2_), 11);
  const std::string expected = read_file(one);
  const struct {
    std::size_t jobs;
    std::uint64_t memory;
  } kCases[] = {{8, kDefaultWorkMemory}, {3, kDefaultWorkMemory}, {8, 1}, {0, 300u << 10}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.jobs) + " jobs, " + std::to_string(c.memory) + " bytes");
    for (int run = 0; run < 3; ++run) {
      const Path many = tmp_ / "many.zip";
      PackOptions o = patch_options(c.jobs, many);
      o.work_memory = c.memory;
      const Result<PatchSummary> summary = pack_patch(real_os(), o);
      ASSERT_TRUE(summary.ok()) << summary.error();
      EXPECT_EQ(summary.value().deltas, 11u);
      EXPECT_TRUE(read_file(many) == expected);
    }
  }
}

// Makes the deltas of `jobs` on one, some and many workers, with plenty of
// memory and with almost none, and expects each to be the bytes the encoder
// alone writes, of the size counted, rebuilding its new file. Gives the
// encoder's deltas.
std::vector<std::string> expect_encoders_bytes(const std::vector<DeltaJob>& jobs,
                                               const DeltaWorkOptions& base_options, const Path& v1,
                                               const Path& v2) {
  std::vector<std::string> expected;
  for (const DeltaJob& job : jobs) {
    test::MemoryFile from(read_file(v1.join(job.relative)));
    test::MemoryFile to(read_file(job.target));
    test::MemoryFile alone;
    EXPECT_TRUE(encode_delta2(from, to, alone, base_options.delta2).ok()) << job.relative;
    expected.push_back(alone.bytes());
  }
  const struct {
    std::size_t jobs;
    std::uint64_t memory;
  } kCases[] = {{1, kDefaultWorkMemory},
                {2, kDefaultWorkMemory},
                {8, kDefaultWorkMemory},
                {8, 1},
                {3, 300u << 10}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.jobs) + " jobs, " + std::to_string(c.memory) + " bytes");
    DeltaWorkOptions o = base_options;
    o.jobs = c.jobs;
    o.memory = c.memory;
    const Result<std::vector<DeltaOfFile>> made = make_deltas(real_os(), jobs, o);
    EXPECT_TRUE(made.ok()) << made.error();
    if (!made.ok()) return expected;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      SCOPED_TRACE(jobs[i].relative);
      const std::string bytes = read_file(jobs[i].out);
      EXPECT_TRUE(bytes == expected[i]);
      EXPECT_EQ(made.value()[i].delta.bytes, bytes.size());
      EXPECT_EQ(made.value()[i].delta.stats.copied + made.value()[i].delta.stats.literal,
                jobs[i].size);
      const std::string source = read_file(v1.join(jobs[i].relative));
      test::MemoryFile delta(bytes);
      test::MemoryFile from(source);
      test::MemoryFile out;
      Sha256 hash;
      Result<std::uint64_t> rebuilt =
          apply_delta(delta, from, source.size(), ~std::uint64_t{0}, out, hash);
      EXPECT_TRUE(rebuilt.ok()) << rebuilt.error();
      EXPECT_TRUE(out.bytes() == read_file(v2.join(jobs[i].relative)));
    }
  }
  return expected;
}

// Formats 3 and 4 in the same scheduling: a large file's parts matched and
// its segments compressed apart, an executable with the reference transform
// made whole, each delta the bytes the encoder alone writes, on any number
// of workers and with any memory, and each rebuilding its new file.
TEST_F(DeltaWorkTest, Format3DeltasAreTheEncodersBytesOnAnyNumberOfWorkers) {
  put("bin/tool.exe", test::tiny_executable({.version = 1}), test::tiny_executable({.version = 2}));
  // Format 4 with and without its second match against the predicted
  // bytes, which makes the matches anew.
  const struct {
    int format;
    bool match_predicted;
  } cases[] = {{3, true}, {4, true}, {4, false}};
  for (const auto& c : cases) {
    const int format = c.format;
    SCOPED_TRACE(testing::Message()
                 << "format " << format << ", second match " << c.match_predicted);
    DeltaWorkOptions base_options;
    // Pieces that hold the executable whole, still several of the large
    // files; format 4 takes the executable whole beyond its pieces.
    base_options.delta2.base_window = format == 3 ? 64u << 10 : 16u << 10;
    base_options.delta2.new_piece = format == 3 ? 64u << 10 : 16u << 10;
    base_options.delta2.format = format;
    base_options.delta2.match_predicted = c.match_predicted;
    const std::vector<std::string> expected = expect_encoders_bytes(jobs(), base_options, v1_, v2_);
    for (const std::string& delta : expected) {
      EXPECT_EQ(delta.substr(0, 8), format == 3 ? kDelta3Magic : kDelta4Magic);
    }
    const std::string& exe = expected.back();
    ASSERT_GT(exe.size(), 8u);
    EXPECT_EQ(exe[8], '\1') << "the transform";
  }
}

// The matching of one piece split into spans that any worker matches
// against the piece's window's one index, each from a lead in the span
// before it: in format 2 and 3, for the executable whose transform needs all
// of its matches, the large file matched in windows and the one whose base
// fits one window, the deltas are the encoder's bytes whatever the number
// of workers, and the spans really split them (other bytes than one span
// per piece gives).
TEST_F(DeltaWorkTest, SpansMatchedApartGiveTheEncodersBytes) {
  put("bin/tool.exe", test::tiny_executable({.version = 1}), test::tiny_executable({.version = 2}));
  for (const int format : {2, 3, 4}) {
    SCOPED_TRACE("format " + std::to_string(format));
    DeltaWorkOptions base_options;
    base_options.delta2.base_window = 64u << 10;
    base_options.delta2.new_piece = 64u << 10;
    base_options.delta2.format = format;
    DeltaWorkOptions unsplit = base_options;
    base_options.delta2.match_span = 5000;
    base_options.delta2.transform_span = 5000;
    base_options.delta2.match_lead = 700;
    const std::vector<std::string> split = expect_encoders_bytes(jobs(), base_options, v1_, v2_);
    std::vector<std::string> whole;
    for (const DeltaJob& job : jobs()) {
      test::MemoryFile from(read_file(v1_.join(job.relative)));
      test::MemoryFile to(read_file(job.target));
      test::MemoryFile alone;
      ASSERT_TRUE(encode_delta2(from, to, alone, unsplit.delta2).ok()) << job.relative;
      whole.push_back(alone.bytes());
    }
    ASSERT_EQ(split.size(), whole.size());
    for (const std::size_t i : {jobs().size() - 1, std::size_t{1}, std::size_t{2}}) {
      SCOPED_TRACE(jobs()[i].relative);
      EXPECT_FALSE(split[i] == whole[i]) << "the spans split nothing";
    }
    if (format >= 3) {
      EXPECT_EQ(split.back()[8], '\1') << "the transform, from spans";
    }
  }
}

// A source that is no longer the file its marker records when its delta is
// made (rewritten since it was planned) fails the delta with what was read
// and what was recorded, whichever way the delta reads it: whole in one
// window, in windows (then proved by a pass of its own), by format 1's
// blocks, or whole twice for the reference transform. The delta of the
// file as recorded is made.
TEST_F(DeltaWorkTest, ASourceThatChangedSinceItWasPlannedFailsItsDelta) {
  put("bin/tool.exe", test::tiny_executable({.version = 1}), test::tiny_executable({.version = 2}));
  const struct {
    const char* name;
    const char* file;
    int format;
    bool longer;  // else the same size, one byte changed
  } kCases[] = {
      {"one window", "data/fits.pak", 2, false},
      {"in windows", "data/large.pak", 2, false},
      {"in windows, longer", "data/large.pak", 3, true},
      {"format 1", "data/large.pak", 1, false},
      {"the reference transform", "bin/tool.exe", 3, false},
      {"longer", "data/small3.bin", 3, true},
  };
  for (const auto& c : kCases) {
    for (const std::size_t workers : {std::size_t{1}, std::size_t{8}}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(workers) + " workers");
      const std::string relative = c.file;
      const Path source = v1_.join(relative);
      const std::string planned = read_file(source);
      const std::vector<DeltaJob> jobs = one_job(relative);
      DeltaWorkOptions o;
      o.format2 = c.format >= 2;
      o.delta2.format = c.format == 3 ? 3 : 2;
      o.delta2.base_window = 64u << 10;
      o.delta2.new_piece = 64u << 10;
      o.jobs = workers;
      ASSERT_TRUE(make_deltas(real_os(), jobs, o).ok());

      std::string rewritten = planned;
      rewritten[planned.size() / 2] = static_cast<char>(~rewritten[planned.size() / 2]);
      if (c.longer) rewritten += "more";
      write_file(source, rewritten);
      const Result<std::vector<DeltaOfFile>> made = make_deltas(real_os(), jobs, o);
      write_file(source, planned);
      ASSERT_FALSE(made.ok());
      const RecordedSource r = recorded(relative);
      const std::string listed = " where its install marker lists " +
                                 std::to_string(planned.size()) + " bytes, SHA-256 " +
                                 lower_hex(r.sum.sha256);
      const std::string read = c.longer ? std::to_string(rewritten.size()) + " bytes"
                                        : std::to_string(planned.size()) + " bytes, SHA-256 " +
                                              lower_hex(sha256_of(rewritten).value());
      EXPECT_TRUE(made.error().ends_with("base file " + relative + " changed while packing: read " +
                                         read + listed))
          << made.error();
    }
  }
}

// A source read in windows, rewritten while one window is read and put
// back before the rest: a pass over it alone would find the recorded file,
// but the blocks that window read are not that file's, and the delta fails.
TEST_F(DeltaWorkTest, ASourceReadInWindowsIsProvedByTheBlocksRead) {
  const std::string relative = "data/large.pak";
  const Path source = v1_.join(relative);
  const std::string planned = read_file(source);
  std::string rewritten = planned;
  rewritten[100] = static_cast<char>(~rewritten[100]);
  const std::vector<DeltaJob> jobs = one_job(relative);
  DeltaWorkOptions o;
  o.delta2.base_window = 64u << 10;
  o.delta2.new_piece = 64u << 10;
  ASSERT_GT(delta2_parts(planned.size(), jobs[0].size, o.delta2).size(), 2u);
  ASSERT_TRUE(make_deltas(real_os(), jobs, o).ok());
  // Its openings: for its size, then one for each part, in order with one
  // worker, then the pass of its own. The first part reads it rewritten.
  test::FaultyPlatform os(real_os());
  int opened = 0;
  os.set_hook([&](test::Op op, const Path& path, int) -> std::optional<Error> {
    if (op != test::Op::kOpenRead || path.text() != source.text()) return std::nullopt;
    ++opened;
    if (opened == 2) write_file(source, rewritten);
    if (opened == 3) write_file(source, planned);
    return std::nullopt;
  });
  const Result<std::vector<DeltaOfFile>> made = make_deltas(os, jobs, o);
  ASSERT_GT(opened, 3);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(),
            "delta of data/large.pak: base file data/large.pak changed while "
            "packing: its bytes from 0 on, as a delta read them, are not the file "
            "its install marker lists (" +
                std::to_string(planned.size()) + " bytes, SHA-256 " +
                lower_hex(recorded(relative).sum.sha256) + ")");
}

// Progress counts each delta once, as it is made, up to all of them.
TEST_F(DeltaWorkTest, ProgressCountsEveryDelta) {
  std::uint64_t changed_bytes = 0;
  for (const std::string& name : names_) {
    if (name != "Game.exe") changed_bytes += read_file(v2_.join(name)).size();
  }
  for (const std::size_t jobs : {std::size_t{1}, std::size_t{8}}) {
    SCOPED_TRACE(std::to_string(jobs) + " jobs");
    std::vector<PatchProgress> calls;
    const Result<PatchSummary> summary =
        pack_patch(real_os(), patch_options(jobs, tmp_ / "patch.zip"),
                   [&](const PatchProgress& p) { calls.push_back(p); });
    ASSERT_TRUE(summary.ok()) << summary.error();
    ASSERT_EQ(calls.size(), 11u);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].files_done, i + 1);
      EXPECT_EQ(calls[i].files_total, 11u);
      EXPECT_EQ(calls[i].bytes_total, changed_bytes);
      if (i > 0) {
        EXPECT_GT(calls[i].bytes_done, calls[i - 1].bytes_done);
      }
    }
    EXPECT_EQ(calls.back().bytes_done, changed_bytes);
  }
}

// A failure in one file's delta fails the whole patch with that file's
// error, the one a single worker gives: of the first file in the build's
// order when several fail. Nothing is left behind.
TEST_F(DeltaWorkTest, AFailingFileFailsThePatchWithItsError) {
  const Path temp = tmp_ / "temp";
  const Path scratch = temp.join("brackmoss-publish-4242-0");
  const std::string eio = test::injected_error(5).text;
  auto delta = [&](const std::string& relative) {
    return scratch.join("d" + std::to_string(index_of(relative))).text();
  };
  const struct {
    const char* name;
    std::vector<std::pair<test::Op, std::string>> faults;
    std::string error;
  } kCases[] = {
      {"a small file's delta cannot be made",
       {{test::Op::kCreateFile, delta("data/small5.bin")}},
       "create " + delta("data/small5.bin") + ": " + eio},
      {"a large file's delta cannot be written",
       {{test::Op::kFileWrite, delta("data/large.pak")}},
       "delta of data/large.pak: " + eio},
      // Workers start with the largest file, so the later file fails
      // first; the earlier one must still be made, and its error count.
      {"two fail, the first in the build's order counts",
       {{test::Op::kCreateFile, delta("data/large.pak")},
        {test::Op::kCreateFile, delta("data/a.bin")}},
       "create " + delta("data/a.bin") + ": " + eio},
      {"the new file cannot be read",
       {{test::Op::kOpenRead, v2_.join("data/fits.pak").text()}},
       "open " + v2_.join("data/fits.pak").text() + ": " + eio},
  };
  for (const auto& c : kCases) {
    for (const std::size_t jobs : {std::size_t{1}, std::size_t{8}}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(jobs) + " jobs");
      test::FaultyPlatform os(real_os());
      os.set_temp_dir(temp);
      os.set_process_id(4242);
      write_file(temp.join("keep"), "");
      // The build's own reading (its hashing) goes first and must work:
      // a new file fails from its second opening on. The hook runs under
      // the platform's lock.
      std::map<std::string, int> opened;
      os.set_hook([&](test::Op op, const Path& p, int) -> std::optional<Error> {
        for (const auto& [fault_op, path] : c.faults) {
          if (op != fault_op || p.text() != path) continue;
          if (op == test::Op::kOpenRead && ++opened[path] == 1) continue;
          return test::injected_error(5);
        }
        return std::nullopt;
      });
      const Path archive = tmp_ / "patch.zip";
      const Result<PatchSummary> summary = pack_patch(os, patch_options(jobs, archive));
      ASSERT_FALSE(summary.ok());
      EXPECT_EQ(summary.error(), c.error);
      EXPECT_EQ(real_os().query(archive), FileKind::kNone);
      EXPECT_EQ(real_os().query(Path(archive.text() + ".partial")), FileKind::kNone);
      EXPECT_EQ(real_os().query(scratch), FileKind::kNone);
    }
  }
}

}  // namespace
}  // namespace bm::publish
