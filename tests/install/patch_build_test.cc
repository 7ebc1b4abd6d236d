#include "install/patch_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/path_rules.h"
#include "base/text.h"
#include "install/extract_and_apply.h"
#include "install/recovery.h"
#include "install/staged_build.h"
#include "install/update_record.h"
#include "package/archive_layout.h"
#include "package/patch_format.h"
#include "support/delta2_builder.h"
#include "support/faulty_platform.h"
#include "support/memory_platform.h"
#include "support/test_util.h"

namespace bm {
namespace {

using test::FaultyPlatform;
using test::Op;
using test::plus_user_files;
using Tree = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

Sha256Digest digest_of(const std::string& bytes) {
  Result<Sha256Digest> d = sha256_of(bytes);
  EXPECT_TRUE(d.ok());
  return d.ok() ? d.value() : Sha256Digest{};
}

// The format 2 marker of a build, listing itself, in the order pack writes.
std::string marker_of(const Tree& build) {
  std::vector<MarkerFile> files = {{kInstallMarkerName, std::nullopt}};
  for (const auto& [name, content] : build) {
    files.push_back({name, FileSum{content.size(), digest_of(content)}});
  }
  std::sort(files.begin(), files.end(), [](const MarkerFile& a, const MarkerFile& b) {
    return path_component_less(Path(a.relative), Path(b.relative));
  });
  return make_install_marker_v2(files);
}

Tree with_marker(Tree build) {
  build.emplace_back(kInstallMarkerName, marker_of(build));
  std::sort(build.begin(), build.end());
  return build;
}

struct Delta {
  std::string target;
  std::vector<PatchSource> sources;
  std::string stream;  // magic included
};

struct Patch {
  std::string base_marker;
  std::string new_marker;
  Tree whole;  // the new marker is added when staged, unless it comes as a delta
  std::vector<Delta> deltas;
  // Description version 2: the new marker as a delta of the base's, the
  // streams by number.
  bool marker_as_delta = false;
  std::optional<std::string> marker_stream;  // else the base's common start and the rest
  bool streams_by_target = false;            // placed as version 1 places them
};

std::string copy_op(std::uint64_t offset, std::uint64_t length) {
  std::string ops;
  append_copy_op(ops, offset, length);
  return ops;
}
std::string data_op(const std::string& bytes) {
  std::string ops;
  append_data_op(ops, bytes);
  return ops;
}
std::string format1(const std::string& ops) { return kDeltaMagic + ops; }
std::string format2(const std::string& segments) { return kDelta2Magic + segments; }

const std::string kBig = test::noise(20000, 7);

const Tree kBase = {
    {"data/big.pak", kBig}, {"game.exe", "v1 exe"}, {"old.txt", "old text"}, {"same.txt", "same"}};

std::string edited_big() {
  std::string big = kBig;
  big.replace(8000, 4, "EDIT");
  return big;
}

const Tree kNew = {{"data/big.pak", edited_big()},
                   {"game.exe", "v2 exe"},
                   {"moved.txt", "old text"},
                   {"new/added.txt", "added"},
                   {"same.txt", "same"}};

// The pack file's edit in format 2 (or 3): the base's bytes around it (plus
// a difference of zeros), the edit literal, its old bytes skipped.
std::string big_delta2(const std::string& diff_after, int format = 2) {
  const std::size_t after = kBig.size() - 8004;
  const test::Delta2Segment segment{test::delta2_op(0, 8000, 4) + test::delta2_op(4, after, 0),
                                    std::string(8000, '\0') + diff_after, "EDIT"};
  return format == 3 ? test::delta3_head() + test::delta3_segment(segment)
                     : format2(test::delta2_segment(segment));
}

// base -> new: the exe and a new file whole, the pack file edited in place
// (a delta of format 2), a dropped file's content under a new name (a copy,
// format 1), one file unchanged.
Patch sound_patch(int format = 2) {
  Patch p;
  p.base_marker = marker_of(kBase);
  p.new_marker = marker_of(kNew);
  p.whole = {{"game.exe", "v2 exe"}, {"new/added.txt", "added"}};
  p.deltas = {{"data/big.pak",
               {{"data/big.pak"}},
               big_delta2(std::string(kBig.size() - 8004, '\0'), format)},
              {"moved.txt", {{"old.txt"}}, format1(copy_op(0, 8))}};
  return p;
}

const std::string kFull = "; a full package is needed";

std::string id_of(const std::string& marker) { return lower_hex(digest_of(marker)); }

// The refusal of an installation whose marker has the build id `installed`
// ("none" for no marker).
std::string base_mismatch(const std::string& installed) {
  return "patch base mismatch: installed build " + installed + " is not " +
         id_of(marker_of(kBase)) + kFull;
}

// The log's line for a sound patch of kBase, with its counts.
std::string patch_line(const std::string& counts) {
  return "  patch:       base " + id_of(marker_of(kBase)) + " OK (" + counts + ")";
}
// The log of the sound patch installed.
Lines patched_log(const std::string& counts) {
  return {patch_line(counts), "  waiting for the game to exit...", "  write:       OK (5 files)",
          "  removed stale: old.txt"};
}

// The same files listed as in `marker`, with CR LF: a marker the delta's
// copies would misread, and another build id.
std::string with_crlf(const std::string& marker) {
  std::string crlf;
  for (const char ch : marker) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  return crlf;
}

// The sound patch's new build plus two files near-identical to its new
// pack file: the twin is the new pack plus three bytes of old.txt, the
// triplet the twin plus one byte.
std::string twin() { return edited_big() + "old"; }
std::string triplet() { return twin() + "!"; }
Tree chain_new() {
  Tree t = kNew;
  t.emplace_back("data/twin.pak", twin());
  t.emplace_back("data/triplet.pak", triplet());
  std::sort(t.begin(), t.end());
  return t;
}

// The twin read from the pack file this patch rebuilds and from a base file
// after it, the triplet from the twin: one change carried once.
Patch chain_patch() {
  Patch p = sound_patch();
  p.new_marker = marker_of(chain_new());
  p.deltas.push_back({"data/twin.pak",
                      {{"data/big.pak", SourceFrom::kNew}, {"old.txt", SourceFrom::kBase}},
                      format1(copy_op(0, kBig.size() + 3))});
  p.deltas.push_back({"data/triplet.pak",
                      {{"data/twin.pak", SourceFrom::kNew}},
                      format1(copy_op(0, kBig.size() + 3) + data_op("!"))});
  return p;
}

Tree summary(Tree tree) {
  for (auto& [name, content] : tree) {
    if (content.size() > 200) content = "sha256 " + lower_hex(digest_of(content));
  }
  return tree;
}

// A patch the sweeps run, and the build it makes.
struct Sweep {
  const char* name;
  Patch patch;
  std::string new_marker;
  Tree new_tree;  // as installation() gives it
};

class PatchTest : public ::testing::Test {
 protected:
  // The sound patch, one whose deltas read files rebuilt before them, and
  // the sound one with a format 3 delta.
  static std::vector<Sweep> sweeps() {
    return {{"one source a delta", sound_patch(), marker_of(kNew),
             summary(plus_user_files(with_marker(kNew)))},
            {"files rebuilt before", chain_patch(), marker_of(chain_new()),
             summary(plus_user_files(with_marker(chain_new())))},
            {"a format 3 delta", sound_patch(3), marker_of(kNew),
             summary(plus_user_files(with_marker(kNew)))}};
  }
  void any_failed_call_leaves_one_whole_build(const Sweep& sweep);
  void every_crash_point_ends_in_one_whole_build(const Sweep& sweep);
  explicit PatchTest(test::Volume volume = test::Volume::kDisk) : volume_(volume) {}
  void install(const Tree& build, const std::string& marker) {
    (void)fs_.remove_tree(install_).ok();
    for (const auto& [name, content] : plus_user_files(build)) {
      test::write_file(fs_, install_.join(name), content);
    }
    test::write_file(fs_, install_.join(kInstallMarkerName), marker);
  }
  void stage(const Patch& p) {
    (void)fs_.remove_tree(staging_).ok();
    const Path folder = staging_.join(kPatchFolder);
    PatchDescription description;
    description.base = digest_of(p.base_marker);
    for (std::size_t i = 0; i < p.deltas.size(); ++i) {
      const Delta& d = p.deltas[i];
      description.deltas.push_back({d.target, d.sources});
      const Path stream = p.marker_as_delta && !p.streams_by_target
                              ? folder.join(kPatchNumberedDeltasFolder).join(std::to_string(i + 1))
                              : folder.join(kPatchDeltasFolder).join(d.target);
      test::write_file(fs_, stream, d.stream);
    }
    for (const auto& [name, content] : p.whole) {
      test::write_file(fs_, folder.join(kPatchFilesFolder).join(name), content);
    }
    if (p.marker_as_delta) {
      description.version = 2;
      description.marker = FileSum{p.new_marker.size(), digest_of(p.new_marker)};
      std::size_t same = 0;
      while (same < p.new_marker.size() && same < p.base_marker.size() &&
             p.new_marker[same] == p.base_marker[same]) {
        ++same;
      }
      const std::string stream =
          p.marker_stream.value_or(format1(copy_op(0, same) + data_op(p.new_marker.substr(same))));
      if (!stream.empty()) test::write_file(fs_, folder.join(kPatchMarkerDeltaName), stream);
    } else {
      test::write_file(fs_, folder.join(kPatchFilesFolder).join(kInstallMarkerName), p.new_marker);
    }
    test::write_file(fs_, folder.join(kPatchDescriptionName),
                     format_patch_description(description));
  }
  void reset(const Patch& p) {
    install(kBase, marker_of(kBase));
    stage(p);
  }
  Status run(Platform& os, Log* log) {
    return apply_staged_package(os, log, staging_, install_, install_.join("game.exe"));
  }
  Path patch_root() const { return staging_.join(kPatchFolder).join(kPatchFilesFolder); }
  // Big contents by their digest, so that a failure prints readably.
  Tree installation() { return summary(test::tree_contents(fs_, install_)); }

  test::TestVolume volume_;
  Platform& fs_ = volume_.os();
  Path staging_ = volume_ / "staging";
  Path install_ = volume_ / "install";
  const Tree base_tree_ = summary(plus_user_files(with_marker(kBase)));
  const Tree new_tree_ = summary(plus_user_files(with_marker(kNew)));
};

// The sweeps, on the disk and in memory under both targets' rules.
using EveryVolumePatchTest = test::OnEveryVolume<PatchTest>;
INSTANTIATE_TEST_SUITE_P(Volumes, EveryVolumePatchTest, ::testing::ValuesIn(test::kEveryVolume),
                         test::VolumeName());

// The base plus the patch is the new build exactly: every file, the new
// marker byte for byte, the dropped file gone, the player's own file kept.
TEST_F(PatchTest, BasePlusPatchIsTheNewBuild) {
  reset(sound_patch());
  test::MemoryLog log;
  Status outcome = run(test::real_os(), log.get());
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(installation(), new_tree_);
  EXPECT_EQ(log.lines(), patched_log("2 rebuilt, 3 whole, 1 unchanged"));
}

// A delta may read files the patch put in place before it and several files
// at once: each is read at its place in the sources taken together.
TEST_F(PatchTest, DeltasReadFilesRebuiltBeforeThemAndSeveralFiles) {
  reset(chain_patch());
  test::MemoryLog log;
  Status outcome = run(test::real_os(), log.get());
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(installation(), summary(plus_user_files(with_marker(chain_new()))));
  EXPECT_EQ(log.lines().front(), patch_line("4 rebuilt, 3 whole, 1 unchanged"));
}

// A delta's sources as a hostile or broken patch names them, and base
// sources missing or changed on the player's machine: refused before
// anything changes, as for any delta's base file.
TEST_F(PatchTest, DeltaSourcesAreCheckedBeforeTheyAreRead) {
  const auto source_of = [](Patch& p, std::size_t d, std::size_t k) -> PatchSource& {
    return p.deltas[d].sources[k];
  };
  const struct {
    const char* name;
    std::function<void(Patch&)> patch;
    std::function<void(const Path& install)> installed;
    std::string error;
  } kCases[] = {
      {"a source rebuilt after it", [](Patch& p) { std::swap(p.deltas[2], p.deltas[3]); }, nullptr,
       "malformed patch: delta source data/twin.pak of data/triplet.pak is no file of the new "
       "build shipped whole or rebuilt before it" +
           kFull},
      {"a cycle",
       [&](Patch& p) {
         source_of(p, 2, 0) = {"data/triplet.pak", SourceFrom::kNew};
       },
       nullptr,
       "malformed patch: delta source data/triplet.pak of data/twin.pak is no file of the new "
       "build shipped whole or rebuilt before it" +
           kFull},
      {"itself", [&](Patch& p) { source_of(p, 3, 0).path = "data/triplet.pak"; }, nullptr,
       "malformed patch: delta source data/triplet.pak of data/triplet.pak is no file of the new "
       "build shipped whole or rebuilt before it" +
           kFull},
      {"a file of the new build that the patch does not place",
       [&](Patch& p) { source_of(p, 3, 0).path = "same.txt"; }, nullptr,
       "malformed patch: delta source same.txt of data/triplet.pak is no file of the new build "
       "shipped whole or rebuilt before it" +
           kFull},
      {"a path outside the installation",
       [&](Patch& p) { source_of(p, 2, 1).path = "../install/old.txt"; }, nullptr,
       "malformed patch: description line 5: a path that is not a plain relative path" + kFull},
      {"a path outside the patch's files",
       [&](Patch& p) { source_of(p, 3, 0).path = "../deltas/data/twin.pak"; }, nullptr,
       "malformed patch: description line 6: a path that is not a plain relative path" + kFull},
      {"reading past the sources taken together",
       [](Patch& p) { p.deltas[2].stream = format1(copy_op(0, kBig.size() + 9)); }, nullptr,
       "malformed patch: delta for data/twin.pak: copy past the end of the source" + kFull},
      {"a base source missing", nullptr,
       [](const Path& i) { ASSERT_TRUE(test::real_os().delete_file(i.join("old.txt")).ok()); },
       "patch base file old.txt is missing or differs from the base build" + kFull},
      {"a base source changed, same size", nullptr,
       [](const Path& i) { test::write_file(i.join("old.txt"), "OLD text"); },
       "patch base file old.txt is missing or differs from the base build" + kFull},
      {"a file shipped whole that a delta reads, changed",
       [&](Patch& p) {
         source_of(p, 3, 0).path = "game.exe";
         p.whole[0].second = "v2 EXE";
       },
       nullptr, "patch file game.exe does not match the new build" + kFull},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Patch p = chain_patch();
    if (c.patch) c.patch(p);
    reset(p);
    if (c.installed) c.installed(install_);
    const Tree before = installation();
    Status outcome = run(test::real_os(), nullptr);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(installation(), before);
  }
}

// A patch stages only what changed, yet the files it leaves as they were are
// the new build's too: a name of the base that the new build drops and that
// reaches one of them, as SAME.TXT reaches same.txt where case is ignored,
// deletes nothing. Where case matters SAME.TXT is a file of its own and goes.
TEST_P(EveryVolumePatchTest, ADroppedNameNeverDeletesAnUnchangedFile) {
  Tree base = kBase;
  base.emplace_back("SAME.TXT", "same");
  install(base, marker_of(base));
  // One file under both names where the volume ignores case (Windows, Wine's
  // drives, the memory volume with Windows' rules).
  Result<FileId> lower = fs_.file_id(install_.join("same.txt"));
  Result<FileId> upper = fs_.file_id(install_.join("SAME.TXT"));
  ASSERT_TRUE(lower.ok() && upper.ok());
  const bool one_file = lower.value() == upper.value();
  Patch p = sound_patch();
  p.base_marker = marker_of(base);
  stage(p);
  test::MemoryLog log;
  Status outcome = run(fs_, log.get());
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(test::read_file(fs_, install_.join("same.txt")), "same");
  const Lines lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  removed stale: SAME.TXT"), one_file ? 0 : 1);
}

// With the new marker as a delta of the installed one, the same build: the
// marker rebuilt byte for byte and counted as rebuilt.
TEST_F(PatchTest, BasePlusPatchWithTheMarkerAsADeltaIsTheNewBuild) {
  Patch p = sound_patch();
  p.marker_as_delta = true;
  reset(p);
  test::MemoryLog log;
  Status outcome = run(test::real_os(), log.get());
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(installation(), new_tree_);
  EXPECT_EQ(log.lines(), patched_log("3 rebuilt, 2 whole, 1 unchanged"));
}

// The new marker's delta is read against the installed marker only once
// that is known to be the base, and what it rebuilds must be the marker
// the description names; every refusal leaves the installation as it was.
TEST_F(PatchTest, AMarkerDeltaIsRefusedUnlessItRebuildsTheNamedMarkerFromTheBase) {
  const std::string crlf_base = with_crlf(marker_of(kBase));
  const struct {
    const char* name;
    std::function<void(Patch&)> patch;
    std::string installed_marker;  // empty: the base's
    std::string error;
  } kCases[] = {
      {"installed marker not the base", nullptr, crlf_base, base_mismatch(id_of(crlf_base))},
      {"marker delta rebuilds other bytes",
       [](Patch& p) {
         p.marker_stream = format1(data_op(p.new_marker.substr(0, p.new_marker.size() - 1) + "X"));
       },
       "", "patch file .brackmoss-install does not match the new build" + kFull},
      {"marker delta rebuilds a longer marker",
       [](Patch& p) { p.marker_stream = format1(data_op(p.new_marker + "\n")); }, "",
       "malformed patch: delta for .brackmoss-install: output longer than " +
           std::to_string(marker_of(kNew).size()) + " bytes" + kFull},
      {"no marker delta", [](Patch& p) { p.marker_stream = ""; }, "",
       "malformed patch: no delta for .brackmoss-install" + kFull},
      {"the marker shipped whole too",
       [](Patch& p) { p.whole.emplace_back(kInstallMarkerName, p.new_marker); }, "",
       "malformed patch: the new build's marker is both shipped whole and a delta" + kFull},
      {"streams by path, not by number", [](Patch& p) { p.streams_by_target = true; }, "",
       "malformed patch: no delta for data/big.pak" + kFull},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Patch p = sound_patch();
    p.marker_as_delta = true;
    if (c.patch) c.patch(p);
    reset(p);
    if (!c.installed_marker.empty()) {
      test::write_file(fs_, install_.join(kInstallMarkerName), c.installed_marker);
    }
    const Tree before = installation();
    test::MemoryLog log;
    Status outcome = run(test::real_os(), log.get());
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(installation(), before);
    EXPECT_EQ(log.lines(), Lines{});
  }
}

// Every refusal names the cause, asks for the full package and leaves the
// installation byte for byte as it was.
TEST_F(PatchTest, RefusalsLeaveTheInstallationUntouched) {
  const std::string format_one = "brackmoss-install 1\ngame.exe\n";
  const std::string crlf_base = with_crlf(marker_of(kBase));
  const struct {
    const char* name;
    std::function<void(Patch&)> patch;
    std::function<void(const Path& install)> installed;
    std::string error;
    // Files written into the installation while the updater waits for the game.
    Tree during_wait = {};
    Lines log = {};
  } kCases[] = {
      {"installed marker of another build", nullptr,
       [&](const Path& i) { test::write_file(i.join(kInstallMarkerName), format_one); },
       base_mismatch(id_of(format_one))},
      {"no installed marker", nullptr,
       [](const Path& i) {
         ASSERT_TRUE(test::real_os().delete_file(i.join(".brackmoss-install")).ok());
       },
       base_mismatch("none")},
      {"base file changed, same size", nullptr,
       [](const Path& i) {
         std::string big = kBig;
         big[100] = static_cast<char>(big[100] ^ 1);
         test::write_file(i.join("data/big.pak"), big);
       },
       "patch base file data/big.pak is missing or differs from the base build" + kFull},
      {"unchanged file missing", nullptr,
       [](const Path& i) { ASSERT_TRUE(test::real_os().delete_file(i.join("same.txt")).ok()); },
       "patch base file same.txt is missing or differs from the base build" + kFull},
      {"rebuilt file differs",
       [](Patch& p) {
         p.deltas[0].stream = format1(copy_op(0, 8000) + data_op("EDIT") + copy_op(8004, 10));
       },
       nullptr, "patch file data/big.pak does not match the new build" + kFull},
      {"rebuilt file differs, format 2",
       [](Patch& p) {
         std::string diff(kBig.size() - 8004, '\0');
         diff[5000] = 1;
         p.deltas[0].stream = big_delta2(diff);
       },
       nullptr, "patch file data/big.pak does not match the new build" + kFull},
      {"rebuilt file differs, format 3",
       [](Patch& p) {
         std::string diff(kBig.size() - 8004, '\0');
         diff[5000] = 1;
         p.deltas[0].stream = big_delta2(diff, 3);
       },
       nullptr, "patch file data/big.pak does not match the new build" + kFull},
      {"format 3 delta cut short",
       [](Patch& p) {
         p.deltas[0].stream = big_delta2(std::string(kBig.size() - 8004, '\0'), 3);
         p.deltas[0].stream.resize(p.deltas[0].stream.size() - 1);
       },
       nullptr, "malformed patch: delta for data/big.pak: truncated segment" + kFull},
      {"format 3 delta with a transform out of its limits",
       [](Patch& p) {
         std::string head = std::string(kDelta3Magic) + '\1';
         append_varint(head, 0);
         append_varint(head, std::uint64_t{1} << 33);  // an image over 4 GiB
         p.deltas[0].stream = head + std::string(40, '\0');
       },
       nullptr, "malformed patch: delta for data/big.pak: bad transform" + kFull},
      {"format 2 delta cut short",
       [](Patch& p) { p.deltas[0].stream.resize(p.deltas[0].stream.size() - 1); }, nullptr,
       "malformed patch: delta for data/big.pak: truncated segment" + kFull},
      {"format 2 delta reading past the source's end",
       [](Patch& p) {
         p.deltas[1].stream =
             format2(test::delta2_segment({test::delta2_op(1, 8, 0), std::string(8, '\0'), ""}));
       },
       nullptr, "malformed patch: delta for moved.txt: copy past the end of the source" + kFull},
      {"format 2 delta longer than its file",
       [](Patch& p) {
         p.deltas[1].stream =
             format2(test::delta2_segment({test::delta2_op(0, 8, 1), std::string(8, '\0'), "!"}));
       },
       nullptr, "malformed patch: delta for moved.txt: output longer than 8 bytes" + kFull},
      {"whole file differs", [](Patch& p) { p.whole[0].second = "v2 exe, tampered"; }, nullptr,
       "patch file game.exe does not match the new build" + kFull},
      {"whole file differs, same size", [](Patch& p) { p.whole[0].second = "v2 EXE"; }, nullptr,
       "patch file game.exe does not match the new build" + kFull},
      {"copy past the source's end", [](Patch& p) { p.deltas[1].stream = format1(copy_op(1, 8)); },
       nullptr, "malformed patch: delta for moved.txt: copy past the end of the source" + kFull},
      {"delta without operations", [](Patch& p) { p.deltas[1].stream = format1(""); }, nullptr,
       "patch file moved.txt does not match the new build" + kFull},
      {"new file neither shipped nor in the base", [](Patch& p) { p.whole.pop_back(); }, nullptr,
       "malformed patch: new/added.txt is neither shipped nor unchanged from the base build" +
           kFull},
      {"shipped file not in the new build",
       [](Patch& p) { p.whole.emplace_back("extra.txt", "?"); }, nullptr,
       "malformed patch: extra.txt is not a file of the new build" + kFull},
      {"delta from a file the base does not have",
       [](Patch& p) { p.deltas[1].sources[0].path = "nowhere.txt"; }, nullptr,
       "malformed patch: delta source nowhere.txt is not a file of the base build" + kFull},
      {"new build without the exe",
       [](Patch& p) {
         Tree no_exe = kNew;
         std::erase_if(no_exe, [](const auto& f) { return f.first == "game.exe"; });
         p.new_marker = marker_of(no_exe);
         p.whole.erase(p.whole.begin());
       },
       nullptr, "malformed patch: the new build has no game.exe" + kFull},
      {"new marker of format 1", [&](Patch& p) { p.new_marker = format_one; }, nullptr,
       "malformed patch: the new build's marker is not a sound format 2 marker" + kFull},
      // Each row below is refused by one check alone: without it the patch
      // would be installed.
      {"base marker swapped while the game exits",
       nullptr,
       nullptr,
       base_mismatch(id_of(format_one)),
       {{kInstallMarkerName, format_one}},
       {patch_line("2 rebuilt, 3 whole, 1 unchanged"), "  waiting for the game to exit..."}},
      {"base marker in another spelling, the base's bytes back while the game exits",
       nullptr,
       [&](const Path& i) { test::write_file(i.join(kInstallMarkerName), crlf_base); },
       base_mismatch(id_of(crlf_base)),
       {{kInstallMarkerName, marker_of(kBase)}}},
      {"base file changed only where the delta does not read it", nullptr,
       [](const Path& i) {
         std::string big = kBig;
         big[8001] = static_cast<char>(big[8001] ^ 1);
         test::write_file(i.join("data/big.pak"), big);
       },
       "patch base file data/big.pak is missing or differs from the base build" + kFull},
      {"unchanged file of another size", nullptr,
       [](const Path& i) { test::write_file(i.join("same.txt"), "same, edited"); },
       "patch base file same.txt is missing or differs from the base build" + kFull},
      {"file changed at the same size, neither shipped nor rebuilt",
       [](Patch& p) {
         Tree changed = kNew;
         for (auto& [name, content] : changed) {
           if (name == "same.txt") content = "SAME";
         }
         p.new_marker = marker_of(changed);
       },
       nullptr,
       "malformed patch: same.txt is neither shipped nor unchanged from the base build" + kFull},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Patch p = sound_patch();
    if (c.patch) c.patch(p);
    reset(p);
    if (c.installed) c.installed(install_);
    Tree before = installation();
    FaultyPlatform os(test::real_os());
    bool waited = false;
    os.set_hook([&](Op op, const Path&, int nth) -> std::optional<Error> {
      if (op == Op::kProbeWrite && nth == 1) {
        for (const auto& [name, content] : c.during_wait) {
          test::write_file(install_.join(name), content);
        }
        waited = true;
      }
      return std::nullopt;
    });
    test::MemoryLog log;
    Status outcome = run(os, log.get());
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), c.error);
    // As the updater found it, with what changed during the wait if it came
    // that far.
    if (waited) {
      for (const auto& [name, content] : c.during_wait) {
        for (auto& file : before) {
          if (file.first == name) file.second = content;
        }
      }
    }
    EXPECT_EQ(installation(), summary(before));
    EXPECT_EQ(log.lines(), c.log);
  }
}

// What decides the mode is where the executable lies: a package that holds
// a full build is installed as one even with a patch description beside it,
// and a patch holds no executable where the full-package rules look, so an
// updater that knows only those refuses it before anything changes.
TEST_F(PatchTest, OnlyAPackageWithoutAFullBuildIsAPatch) {
  reset(sound_patch());
  Result<Path> root = locate_staged_root(test::real_os(), staging_, install_.join("game.exe"));
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error(), "staged build is missing game.exe; refusing to apply");

  for (const auto& [name, content] : with_marker(kNew)) {
    test::write_file(staging_.join(kTopFolder).join(name), content);
  }
  test::MemoryLog log;
  Status outcome = run(test::real_os(), log.get());
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(installation(), new_tree_);
  EXPECT_EQ(log.lines().front(), "  waiting for the game to exit...");
}

// One failing call anywhere in the run: a run that fails leaves the base
// build, one that succeeds (a failure after the commit point is not fatal)
// leaves the new one.
TEST_P(EveryVolumePatchTest, AnyFailedCallLeavesOneWholeBuild) {
  for (const Sweep& sweep : sweeps()) {
    SCOPED_TRACE(sweep.name);
    any_failed_call_leaves_one_whole_build(sweep);
  }
}

void PatchTest::any_failed_call_leaves_one_whole_build(const Sweep& sweep) {
  int failures = 0;
  for (const Op op : {Op::kOpenRead, Op::kCreateFile, Op::kCreateDirectories, Op::kListDirectory,
                      Op::kRenameReplace, Op::kCopyFile, Op::kDeleteFile, Op::kWriteDurably}) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE("call " + std::to_string(nth) + " of op " + std::to_string(int(op)));
      reset(sweep.patch);
      FaultyPlatform os(fs_);
      os.skip_flushes();
      os.fail_nth(op, nth, /*code=*/5);
      Status outcome = run(os, nullptr);
      if (os.count(op) < nth) break;
      ++failures;
      if (outcome.ok()) {
        // A backup, stale file or record that cannot be deleted after the
        // commit point stays behind, unreported; the new build is whole.
        Tree left = installation();
        std::erase_if(left, [](const auto& f) {
          return f.first.ends_with(".bmbak") || f.first == "old.txt" ||
                 f.first == kUpdateRecordName;
        });
        EXPECT_EQ(left, sweep.new_tree);
        continue;
      }
    }
  }
  EXPECT_GT(failures, 30);
}

// A write that this machine refuses while a delta is rebuilt (a full TEMP)
// is no fault of the patch: the error names the folder and its volume and
// does not ask for the full package, which would need more room still; the
// installation is untouched.
TEST_P(EveryVolumePatchTest, ALocalWriteErrorIsNoFaultOfThePatch) {
#ifdef _WIN32
  constexpr int kDiskFull = 112;  // ERROR_DISK_FULL
#else
  constexpr int kDiskFull = 28;  // ENOSPC
#endif
  if (auto* memory = dynamic_cast<test::MemoryPlatform*>(&fs_)) {
    // Room when the updater asks; another program fills it meanwhile.
    memory->set_volume(staging_, "T:\\", std::uint64_t{1} << 30);
  }
  reset(sound_patch());
  FaultyPlatform os(fs_);
  os.set_hook([&](Op op, const Path& p, int) -> std::optional<Error> {
    if (op == Op::kFileWrite && p.text().starts_with(staging_.text()) &&
        p.text().ends_with("big.pak")) {
      return test::injected_error(kDiskFull);
    }
    return std::nullopt;
  });
  Status outcome = run(os, nullptr);
  ASSERT_FALSE(outcome.ok());
  Result<VolumeSpace> space = fs_.volume_space(staging_);
  ASSERT_TRUE(space.ok()) << space.error();
  EXPECT_EQ(outcome.error(), "rebuild data/big.pak: write to " + staging_.text() + " on volume " +
                                 space.value().name + ": " + os_error_text(kDiskFull));
  EXPECT_EQ(installation(), base_tree_);
}

// The rebuilt files, whose sizes only the new marker gives, must fit where
// they are made and where they are installed before the first is rebuilt;
// exactly that much is enough.
TEST_P(EveryVolumePatchTest, TheRebuiltFilesMustFitBeforeTheRebuild) {
  // data/big.pak (20000 bytes) and moved.txt rebuilt, 5 and 4 clusters;
  // game.exe and new/added.txt shipped whole, one each; 1 MiB to spare.
  constexpr std::uint64_t kSpare = std::uint64_t{1} << 20;
  constexpr std::uint64_t kStaged = (5 + 1) * 4096 + kSpare;
  constexpr std::uint64_t kInstalled = (5 + 1 + 1 + 1) * 4096 + kSpare;
  const struct {
    std::uint64_t staging_free;
    std::uint64_t install_free;
    std::string error;
  } kCases[] = {
      {kStaged, kInstalled, ""},
      {kStaged - 1, kInstalled,
       "not enough space on volume T:\\: the update needs 1048 KiB there (the staging directory " +
           staging_.text() + "), 1047 KiB free; nothing was changed"},
      {kStaged, kInstalled - 1,
       "not enough space on volume G:\\: the update needs 1056 KiB there (the new files in " +
           install_.text() + "), 1055 KiB free; nothing was changed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    reset(sound_patch());
    FaultyPlatform os(fs_);
    os.set_volume_space_hook([&](const Path& p) -> std::optional<VolumeSpace> {
      if (p.text().starts_with(staging_.text())) return VolumeSpace{"T:\\", 1, c.staging_free};
      return VolumeSpace{"G:\\", 2, c.install_free};
    });
    test::MemoryLog log;
    Status outcome = run(os, log.get());
    if (c.error.empty()) {
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_EQ(installation(), new_tree_);
      continue;
    }
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(installation(), base_tree_);
    EXPECT_FALSE(test::file_exists(fs_, patch_root().join("data/big.pak"))) << "nothing rebuilt";
  }
}

// The run stopped at every change it makes, then the next run with the same
// patch: the installation is always one whole build, and after the next run
// the new one. A stop after the commit point leaves the new build, which is
// no longer the patch's base, so that run refuses, changing nothing.
TEST_P(EveryVolumePatchTest, EveryCrashPointEndsInOneWholeBuild) {
  for (const Sweep& sweep : sweeps()) {
    SCOPED_TRACE(sweep.name);
    every_crash_point_ends_in_one_whole_build(sweep);
  }
}

void PatchTest::every_crash_point_ends_in_one_whole_build(const Sweep& sweep) {
  const std::string mismatch = base_mismatch(id_of(sweep.new_marker));
  for (const bool marker_as_delta : {false, true}) {
    SCOPED_TRACE(marker_as_delta ? "the marker as a delta" : "the marker whole");
    Patch patch = sweep.patch;
    patch.marker_as_delta = marker_as_delta;
    int positions = 0;
    for (int n = 1;; ++n) {
      SCOPED_TRACE("crash at change " + std::to_string(n));
      reset(patch);
      FaultyPlatform stopped(fs_);
      stopped.crash_at(n);
      stopped.skip_flushes();
      (void)run(stopped, nullptr).ok();
      if (!stopped.crashed()) break;
      ++positions;
      if (!test::file_exists(fs_, install_.join(kUpdateRecordName))) {
        // A record stopped while being written is no record: the base stands.
        Tree left = installation();
        std::erase_if(left, [](const auto& f) { return f.first == kUpdateRecordNewName; });
        ASSERT_TRUE(left == base_tree_ || left == sweep.new_tree) << testing::PrintToString(left);
      }
      stage(patch);  // every run extracts into its own staging directory
      FaultyPlatform next(fs_);
      next.skip_flushes();
      Status outcome = run(next, nullptr);
      if (!outcome.ok()) {
        EXPECT_EQ(outcome.error(), mismatch);
      }
      EXPECT_EQ(installation(), sweep.new_tree);
      EXPECT_FALSE(test::file_exists(fs_, install_.join(kUpdateRecordName)));
    }
    EXPECT_GT(positions, 15);
  }
}

}  // namespace
}  // namespace bm
