#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "package/archive_layout.h"
#include "package/delta2.h"
#include "package/marker_format.h"
#include "package/patch_format.h"
#include "publish/pack.h"
#include "publish/patch.h"
#include "publish/sign.h"
#include "publish/verify_package.h"
#include "support/capture.h"
#include "support/faulty_platform.h"
#include "support/memory_file.h"
#include "support/rebuild.h"
#include "support/releases_posix.h"
#include "support/test_util.h"
#include "support/tiny_executable.h"
#include "verify/digest.h"
#include "zip/zip_reader.h"

namespace bm::publish {
namespace {

using test::noise;
using test::read_file;
using test::real_os;
using test::TempDir;
using test::write_file;
using Lines = std::vector<std::string>;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Every entry of an archive with its data, in archive order.
Entries entries_of(const Path& archive) { return test::zip_entries(archive); }

// Returns the first entry of that name. A missing name fails the test but yields an empty string,
// so the caller carries on and may report further mismatches that stem from this one.
std::string entry_data(const Entries& entries, const std::string& name) {
  for (const auto& [n, data] : entries) {
    if (n == name) return data;
  }
  ADD_FAILURE() << "no entry " << name;
  return {};
}

// Keeps archive order, so comparing the result with a fixed list pins the order of the entries as
// well as their names.
std::vector<std::string> names_of(const Entries& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.first);
  return out;
}

// Rewrites an archive with Python's zipfile, one entry's data changed:
// "flip" inverts the byte at `at`, "cut" ends the data there.
void rewrite_entry(const Path& archive, const std::string& name, const std::string& how,
                   std::size_t at) {
  // The script lies beside the archive and overwrites it in place. It must read all the entries
  // before it opens the same path with 'w', which truncates the file. zipfile computes new
  // checksums, so the result is a well-formed archive in which only the entry's content is wrong.
  const Path script = Path(archive.text() + ".py");
  write_file(script,
             "import sys, zipfile\n"
             "src, name, how, at = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])\n"
             "zin = zipfile.ZipFile(src)\n"
             "entries = [(i, zin.read(i.filename)) for i in zin.infolist()]\n"
             "zin.close()\n"
             "z = zipfile.ZipFile(src, 'w', zipfile.ZIP_DEFLATED)\n"
             "for i, data in entries:\n"
             "    if i.filename == name:\n"
             "        data = data[:at] + bytes([data[at] ^ 0xFF]) + data[at + 1:] "
             "if how == 'flip' else data[:at]\n"
             "    z.writestr(i, data)\n"
             "z.close()\n");
  const test::Captured r = test::run_captured(
      "/usr/bin/python3", {script.text(), archive.text(), name, how, std::to_string(at)});
  // A failed ASSERT leaves this helper only, not the test that called it, and the same holds in
  // edit_archive. A "flip" past the end of the data ends up here, since the script dies with an
  // index error.
  ASSERT_EQ(r.code, 0) << r.err;
}

// Rewrites an archive with Python's zipfile, by edits given as words:
// "drop NAME", "add NAME DATA", "sub NAME OLD NEW" (in the entry's text).
void edit_archive(const Path& archive, const std::vector<std::string>& edits) {
  // Edits are split at single spaces, so names and data cannot hold spaces, while tabs stay inside
  // a word and can be used to match description lines. A "drop" wins over a "sub" of the same
  // entry, and "add" entries go at the end. A "drop" or "sub" that matches nothing changes nothing
  // and reports no error.
  const Path script = Path(archive.text() + ".edit.py");
  write_file(script,
             "import sys, zipfile\n"
             "src, edits = sys.argv[1], [e.split(' ') for e in sys.argv[2:]]\n"
             "zin = zipfile.ZipFile(src)\n"
             "entries = [(i, zin.read(i.filename)) for i in zin.infolist()]\n"
             "zin.close()\n"
             "z = zipfile.ZipFile(src, 'w', zipfile.ZIP_DEFLATED)\n"
             "for i, data in entries:\n"
             "    if any(e[0] == 'drop' and e[1] == i.filename for e in edits):\n"
             "        continue\n"
             "    for e in edits:\n"
             "        if e[0] == 'sub' and e[1] == i.filename:\n"
             "            data = data.replace(e[2].encode(), e[3].encode())\n"
             "    z.writestr(i, data)\n"
             "for e in edits:\n"
             "    if e[0] == 'add':\n"
             "        z.writestr(e[1], e[2])\n"
             "z.close()\n");
  std::vector<std::string> args = {script.text(), archive.text()};
  args.insert(args.end(), edits.begin(), edits.end());
  const test::Captured r = test::run_captured("/usr/bin/python3", args);
  ASSERT_EQ(r.code, 0) << r.err;
}

const std::string kBig = "data/big.pak";

// What an updater that reads formats 1 and 2 says of itself.
const std::string kFormats12 = "brackmoss-updater delta formats: 1 2";
const std::string kFormats123 = "brackmoss-updater delta formats: 1 2 3";

class PatchPackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 1536 << 10 is 1572864 bytes, or 1.5 MiB: large enough that a delta of a few dozen bytes is
    // plainly smaller than the file.
    big_ = noise(1536u << 10, 7);
    write_file(v1_.join("Game.exe"), "MZ game 1");
    write_file(v1_.join(kBig), big_);
    write_file(v1_.join("data/same.txt"), "unchanged text");
    write_file(v1_.join("data/old.bin"), noise(5000, 8));
    write_file(v1_.join("data/gone.txt"), "dropped in 2");
    write_file(v1_.join("data/small.txt"), "small, changed in 2");

    std::string big2 = big_;
    // Inverting a byte guarantees that it changes, whatever the noise holds there.
    // VerifyCatchesATamperedDelta relies on the first edit being at offset 100000, as it computes
    // positions in the delta stream from it.
    big2[100000] = static_cast<char>(~big2[100000]);
    big2[900000] = static_cast<char>(~big2[900000]);
    write_file(v2_.join("Game.exe"), "MZ game 2");
    write_file(v2_.join(kBig), big2);
    write_file(v2_.join("data/same.txt"), "unchanged text");
    // Same size and seed as data/old.bin in build 1, so the bytes are equal under a new name and
    // the packer can treat the file as a copy. data/old.bin and data/gone.txt are absent from
    // build 2.
    write_file(v2_.join("data/renamed.bin"), noise(5000, 8));
    write_file(v2_.join("data/small.txt"), "small, CHANGED in 2");
    write_file(v2_.join("data/new.txt"), "new in 2");
    write_file(v2_.join("empty.cfg"), "");

    // The base is packed before each test body. ASSERT is needed here, as gtest skips the body
    // after a fatal failure in SetUp, and nothing below can work without this archive.
    ASSERT_TRUE(pack_build(real_os(), options(v1_, old_)).ok());
  }

  // Without a base the options describe a full package for pack_build; with one they serve
  // pack_patch.
  PackOptions options(const Path& build, const Path& archive,
                      std::optional<Path> base = std::nullopt) const {
    PackOptions o;
    o.build_dir = build;
    o.archive = archive;
    o.exe = "Game.exe";
    o.base = std::move(base);
    return o;
  }

  Result<PatchSummary> make_patch(const Path& build = Path()) {
    return pack_patch(real_os(), options(build.text().empty() ? v2_ : build, patch_, old_));
  }
  // The patch of v2_ for a base whose updater is `updater` (none: the one
  // the base ships).
  // A new data/atlas.pak made of 4,096 short pieces from all over the old
  // 8 MiB one: rebuilding it as matched reads the old file far more than the
  // updater allows. Writes both and gives the new one.
  std::string scattered_atlas() {
    const std::string old = noise(8u << 20, 31);
    std::string scattered;
    for (std::uint64_t i = 0; i < 4096; ++i) {
      scattered += old.substr((i * 2654435761u) % (old.size() - 64), 64);
    }
    write_file(v1_.join("data/atlas.pak"), old);
    write_file(v2_.join("data/atlas.pak"), scattered);
    return scattered;
  }
  Result<PatchSummary> make_patch_for(std::optional<Path> updater) {
    PackOptions o = options(v2_, patch_, old_);
    o.base_updater = std::move(updater);
    return pack_patch(real_os(), o);
  }
  // An updater in miniature, tmp_/`name`, whose text says which delta
  // formats it reads: `formats` is that line (kDeltaFormatsMarker: this
  // tree's).
  Path updater_reading(const std::string& name, const std::string& formats) {
    const Path updater = tmp_ / name;
    write_file(updater, std::string("MZ\0", 3) + formats + '\0');
    return updater;
  }

  // Signs the archive's present bytes and then verifies against that fresh manifest, so a test can
  // edit the archive first and still reach the later checks. The signed file name is "patch.zip"
  // whatever the archive is called on disk.
  VerifyReport verify(const Path& archive, std::optional<Path> base,
                      std::optional<Path> base_updater = std::nullopt) {
    const Result<Manifest> m = sign_archive(real_os(), private_key_, "2.0", "patch.zip", archive);
    EXPECT_TRUE(m.ok()) << m.error();
    VerifyInput input{public_key_,      m.value().version,       m.value().filename,
                      m.value().sha256, m.value().signature_hex, archive,
                      "Game.exe",       std::move(base)};
    input.base_updater = std::move(base_updater);
    return verify_package(real_os(), input);
  }

  // big.pak's delta, the stream `name` of `magic` in the patch for a base
  // whose updater reads `formats`, cut short: verify names the fault.
  void expect_cut_delta_caught(const std::string& formats, const std::string& name,
                               const std::string& magic) {
    const Path updater = updater_reading("updater.exe", formats);
    ASSERT_TRUE(make_patch_for(updater).ok());
    const std::string stream = entry_data(entries_of(patch_), name);
    ASSERT_EQ(stream.substr(0, 8), magic);
    rewrite_entry(patch_, name, "cut", stream.size() - 1);
    const VerifyReport report = verify(patch_, old_, updater);
    EXPECT_FALSE(report.accepted);
    EXPECT_EQ(report.problems, (Lines{"delta of data/big.pak fails: truncated segment"}));
  }

  TempDir tmp_;
  Path v1_ = tmp_ / "v1";
  Path v2_ = tmp_ / "v2";
  Path old_ = tmp_ / "update-1.zip";
  Path patch_ = tmp_ / "patch.zip";
  std::string big_;
  std::string private_key_ = test::dev_private_key();
  std::string public_key_ = test::dev_public_key();
};

// Each kind of file takes its form; the new marker is the full package's,
// byte for byte; every delta rebuilds its file from the base's version.
TEST_F(PatchPackTest, ChangedFilesOnlyEachInItsForm) {
  const Result<PatchSummary> summary = make_patch();
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(summary.value().whole, 5u);  // the marker, Game.exe, new, small, empty
  EXPECT_EQ(summary.value().deltas, 1u);
  EXPECT_EQ(summary.value().copies, 1u);
  EXPECT_EQ(summary.value().unchanged, 1u);

  const Entries patch = entries_of(patch_);
  // The description comes first and the new marker second; the rest follow by path in byte order,
  // where 'G' sorts before 'd' and 'd' before 'e'. The renamed file travels under deltas/ although
  // the summary counts it as a copy. data/same.txt has no entry, and neither have the files build
  // 2 dropped.
  EXPECT_EQ(names_of(patch),
            (std::vector<std::string>{
                "Brackmoss-patch/patch", "Brackmoss-patch/files/.brackmoss-install",
                "Brackmoss-patch/files/Game.exe", "Brackmoss-patch/deltas/data/big.pak",
                "Brackmoss-patch/files/data/new.txt", "Brackmoss-patch/deltas/data/renamed.bin",
                "Brackmoss-patch/files/data/small.txt", "Brackmoss-patch/files/empty.cfg"}));
  const Entries old = entries_of(old_);
  const std::string base_marker = entry_data(old, "Brackmoss/.brackmoss-install");
  // The patch is tied to its base by the SHA-256 of the base's marker. Each delta line gives the
  // target and then the source: they are equal for big.pak and differ for the renamed file, which
  // is how a copy is recorded.
  EXPECT_EQ(entry_data(patch, "Brackmoss-patch/patch"),
            "brackmoss-patch 1\nbase\t" + lower_hex(sha256_of(base_marker).value()) +
                "\ndelta\tdata/big.pak\tdata/big.pak\ndelta\tdata/renamed.bin\tdata/old.bin\n");

  // Packs build 2 in full as the reference. The marker inside the patch must equal this one, so
  // that an install reached by patching carries the same marker as one made from the full package.
  ASSERT_TRUE(pack_build(real_os(), options(v2_, tmp_ / "update-2.zip")).ok());
  EXPECT_EQ(entry_data(patch, "Brackmoss-patch/files/.brackmoss-install"),
            entry_data(entries_of(tmp_ / "update-2.zip"), "Brackmoss/.brackmoss-install"));

  const struct {
    std::string target;
    std::string source;
  } kDeltas[] = {{kBig, kBig}, {"data/renamed.bin", "data/old.bin"}};
  for (const auto& d : kDeltas) {
    SCOPED_TRACE(d.target);
    // apply_delta works on open files, so the stream and its source are first taken out of the two
    // archives and written to disk.
    write_file(tmp_ / "delta", entry_data(patch, "Brackmoss-patch/deltas/" + d.target));
    write_file(tmp_ / "source", entry_data(old, "Brackmoss/" + d.source));
    auto delta = real_os().open_read(tmp_ / "delta");
    auto source = real_os().open_read(tmp_ / "source");
    auto out = real_os().create_file(tmp_ / "rebuilt");
    ASSERT_TRUE(delta.ok() && source.ok() && out.ok());
    Sha256 hash;
    const Result<std::uint64_t> size =
        apply_delta(*delta.value(), *source.value(), source.value()->size().value(),
                    read_file(v2_.join(d.target)).size(), *out.value(), hash);
    ASSERT_TRUE(size.ok()) << size.error();
    // Closes the rebuilt file before it is read back by its path.
    out.value().reset();
    // Compares inside EXPECT_TRUE, as EXPECT_EQ would print up to 1.5 MiB of binary data on a
    // mismatch.
    EXPECT_TRUE(read_file(tmp_ / "rebuilt") == read_file(v2_.join(d.target)));
  }
  // Two edits in 1.5 MiB: the delta carries them and little else.
  EXPECT_LT(entry_data(patch, "Brackmoss-patch/deltas/" + kBig).size(), 100u);

  // Same inputs, same bytes.
  const std::string first = read_file(patch_);
  ASSERT_TRUE(make_patch().ok());
  EXPECT_TRUE(read_file(patch_) == first);
}

TEST_F(PatchPackTest, VerifyRebuildsEveryFileFromTheBase) {
  ASSERT_TRUE(make_patch().ok());
  VerifyReport report = verify(patch_, old_);
  EXPECT_TRUE(report.accepted);
  // The 8 entries are the description, five whole files and two delta streams. The rebuild line
  // says 4 whole where the pack summary says 5, because it leaves out the marker; 4 + 2 + 1 are
  // the seven files of build 2.
  EXPECT_EQ(
      report.lines,
      (Lines{"  signature:   OK", "  sha256:      OK", "  archive:     OK (8 entries)",
             "  contents:    OK (a patch under Brackmoss-patch/)",
             "  rebuild:     OK (4 whole, 2 rebuilt from deltas, 1 unchanged from the base)"}));

  // Without the base the rebuild is unchecked, and the patch is not passed.
  report = verify(patch_, std::nullopt);
  EXPECT_FALSE(report.accepted);
  EXPECT_EQ(report.lines.back(),
            "  rebuild:     FAILED: a patch: give --base OLD.zip, the full package it patches, to "
            "check that it rebuilds the new build");

  // Against another build than its base.
  const Path other = tmp_ / "update-2.zip";
  // A valid full package, but its marker differs from that of build 1, so its hash cannot match
  // the one in the patch's description. Exactly one problem is expected, rather than one for each
  // file that would fail to rebuild.
  ASSERT_TRUE(pack_build(real_os(), options(v2_, other)).ok());
  report = verify(patch_, other);
  EXPECT_FALSE(report.accepted);
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_TRUE(report.problems[0].starts_with("the patch's base ")) << report.problems[0];
  EXPECT_NE(report.problems[0].find(" is not the build of " + other.text()), std::string::npos);
}

// A delta that rebuilds other bytes, or stops short, fails the rebuild
// check by name; the contents check cannot see it.
TEST_F(PatchPackTest, VerifyCatchesATamperedDelta) {
  ASSERT_TRUE(make_patch().ok());
  const std::string stream = entry_data(entries_of(patch_), "Brackmoss-patch/deltas/" + kBig);
  // "BMDELTA1", a copy of the first 100000 bytes, then the changed byte.
  ASSERT_EQ(stream[8 + 17], 'D');
  const std::string name = "Brackmoss-patch/deltas/" + kBig;
  // Each case starts again from the undamaged patch, since rewrite_entry changes the archive in
  // place.
  const std::string original = read_file(patch_);
  const struct {
    const char* how;
    std::size_t at;
    std::string problem;
  } kCases[] = {
      {"flip", 8 + 17 + 9, "rebuilt file differs from the new install marker: data/big.pak ("},
      {"cut", 8 + 17 + 5, "delta of data/big.pak fails: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.how);
    write_file(patch_, original);
    rewrite_entry(patch_, name, c.how, c.at);
    const VerifyReport report = verify(patch_, old_);
    EXPECT_FALSE(report.accepted);
    // The last check is the rebuild, and its problem is the only one in the report: the rewritten
    // archive is a valid zip and is signed after the damage.
    EXPECT_EQ(report.checks.back().text, "1 problem");
    ASSERT_EQ(report.problems.size(), 1u) << report.problems[0];
    EXPECT_TRUE(report.problems[0].starts_with(c.problem)) << report.problems[0];
  }
}

// Every file of the new build must arrive whole, rebuilt or unchanged, and
// nothing the patch carries may be left over: each fault is named, in the
// contents check when the patch alone shows it, else in the rebuild.
TEST_F(PatchPackTest, VerifyAccountsForEveryFile) {
  ASSERT_TRUE(make_patch().ok());
  const std::string original = read_file(patch_);
  const std::string top = "Brackmoss-patch/";
  // The expected lines are prefixes, split by the check that must report them. An empty list is a
  // requirement too: that check must have no problems listed under it, so a fault is not reported
  // twice.
  const struct {
    const char* name;
    std::vector<std::string> edits;
    Lines contents;
    Lines rebuild;
  } kCases[] = {
      {"a file shipped whole that the new build lacks",
       {"add " + top + "files/extra.txt x"},
       {"file shipped whole but not in the new install marker: extra.txt"},
       {}},
      {"a delta without its stream",
       {"drop " + top + "deltas/" + kBig},
       {"delta in the description without its stream: data/big.pak"},
       {}},
      {"a stream no delta names",
       {"add " + top + "deltas/data/extra.bin BMDELTA1"},
       {"delta stream the description does not list: data/extra.bin"},
       {}},
      {"a delta for a file the new build lacks",
       {"sub " + top + "patch delta\tdata/big.pak delta\tdata/other.pak"},
       {"delta in the description without its stream: data/other.pak",
        "delta target not in the new install marker: data/other.pak",
        "delta stream the description does not list: data/big.pak"},
       {"file not shipped but changed since the base: data/big.pak ("}},
      {"a file both shipped whole and rebuilt",
       {"add " + top + "files/" + kBig + " x"},
       {"file shipped whole differs from the new install marker: data/big.pak (1 bytes, ",
        "file both shipped whole and rebuilt by a delta: data/big.pak"},
       {}},
      {"a delta from a file the base lacks",
       {"sub " + top + "patch data/old.bin data/nowhere.bin"},
       {},
       {"delta source not in the base's install marker: data/nowhere.bin (for "
        "data/renamed.bin)"}},
      {"a new file neither shipped nor in the base",
       {"drop " + top + "files/data/new.txt"},
       {},
       {"file neither shipped nor in the base: data/new.txt"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(patch_, original);
    edit_archive(patch_, c.edits);
    const VerifyReport report = verify(patch_, old_);
    EXPECT_FALSE(report.accepted);
    // Each check's own problems stand indented below its line.
    Lines contents;
    Lines rebuild;
    // Points to the list of the check whose heading was seen last. It is null until the contents
    // heading, so problems of earlier checks would not be collected. Headings are indented by two
    // spaces and problems by four, so the prefix tells them apart.
    Lines* under = nullptr;
    for (const std::string& line : report.lines) {
      if (line.starts_with("  contents:")) under = &contents;
      if (line.starts_with("  rebuild:")) under = &rebuild;
      if (line.starts_with("    ") && under) under->push_back(line.substr(4));
    }
    // The sizes are asserted before the loop, which keeps the index valid for both lists.
    ASSERT_EQ(contents.size(), c.contents.size()) << ::testing::PrintToString(contents);
    for (std::size_t i = 0; i < contents.size(); ++i) {
      EXPECT_TRUE(contents[i].starts_with(c.contents[i])) << contents[i];
    }
    ASSERT_EQ(rebuild.size(), c.rebuild.size()) << ::testing::PrintToString(rebuild);
    for (std::size_t i = 0; i < rebuild.size(); ++i) {
      EXPECT_TRUE(rebuild[i].starts_with(c.rebuild[i])) << rebuild[i];
    }
  }
}

// Identical builds: the patch holds its description and the marker, and
// everything else is unchanged.
TEST_F(PatchPackTest, IdenticalBuilds) {
  const Result<PatchSummary> summary = make_patch(v1_);
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(names_of(entries_of(patch_)),
            (std::vector<std::string>{"Brackmoss-patch/patch",
                                      "Brackmoss-patch/files/.brackmoss-install"}));
  // Build 1 has six files: Game.exe, big.pak, same.txt, old.bin, gone.txt and small.txt. The
  // marker is not among them, being shipped even when nothing changed.
  EXPECT_EQ(summary.value().unchanged, 6u);
  const VerifyReport report = verify(patch_, old_);
  EXPECT_TRUE(report.accepted);
  EXPECT_EQ(report.lines.back(),
            "  rebuild:     OK (0 whole, 0 rebuilt from deltas, 6 unchanged from the base)");
  // rfind with position 0 matches at the start only, so this is a prefix test; the sizes that
  // follow are left open. The text says 1 whole where verify says 0, as the pack summary counts
  // the marker.
  EXPECT_EQ(patch_summary_text(patch_, summary.value())
                .rfind("patch " + patch_.text() +
                           ": 1 file changed (1 whole, 0 deltas, 0 copies), 6 unchanged, ",
                       0),
            0u);
}

// Only a full package with a format 2 marker is a base; anything else is
// refused before a byte is written.
TEST_F(PatchPackTest, BasesThatCannotBePatchedAreRefused) {
  const Path not_zip = tmp_ / "notes.txt";
  write_file(not_zip, "not an archive");
  const Path format1 = tmp_ / "format1.zip";
  const Path no_marker = tmp_ / "no-marker.zip";
  const Path lying = tmp_ / "lying.zip";
  write_file(tmp_ / "f1/Brackmoss/.brackmoss-install",
             "brackmoss-install 1\n.brackmoss-install\nGame.exe\n");
  write_file(tmp_ / "f1/Brackmoss/Game.exe", "MZ");
  write_file(tmp_ / "nm/Brackmoss/Game.exe", "MZ");
  const std::string marker = entry_data(entries_of(old_), "Brackmoss/.brackmoss-install");
  std::string lie = marker;
  // In the marker the hash stands directly before the tab and the path, so at - 1 is its last
  // digit. A '0' becomes '1' and any other digit '0', so it always changes and remains a hex
  // digit. The marker still reads as valid, and the lie shows only when the file is hashed.
  const std::size_t at = lie.find("\tdata/big.pak");
  ASSERT_NE(at, std::string::npos);
  lie[at - 1] = lie[at - 1] == '0' ? '1' : '0';  // the last digit of big.pak's hash
  write_file(tmp_ / "ly/Brackmoss/.brackmoss-install", lie);
  // big.pak has its true bytes and only the marker is wrong. The other data files are left out of
  // this package, which the test allows for by comparing just the start of the error.
  write_file(tmp_ / ("ly/Brackmoss/" + kBig), big_);
  write_file(tmp_ / "ly/Brackmoss/Game.exe", "MZ game 1");
  // zip runs inside each directory so that entry names start at Brackmoss/ as in a real package.
  // The && makes the exit status cover the cd as well.
  for (const auto& [dir, zip] : {std::pair{"f1", format1}, {"nm", no_marker}, {"ly", lying}}) {
    ASSERT_EQ(
        std::system(("cd '" + (tmp_ / dir).text() + "' && zip -qr '" + zip.text() + "' .").c_str()),
        0);
  }
  // The patch is moved away rather than copied: the loop below checks that nothing exists at
  // patch_ after each refusal, and a patch left there would fail that check.
  ASSERT_TRUE(make_patch().ok());
  const Path a_patch = tmp_ / "a-patch.zip";
  ASSERT_EQ(real_os().rename_replace(patch_, a_patch).ok(), true);
  const struct {
    Path base;
    std::string error;
  } kCases[] = {
      {a_patch, "base " + a_patch.text() +
                    " is a patch package; a patch's base is the full package of a release"},
      {not_zip, "base " + not_zip.text() + " is not a package made by pack: invalid Zip archive"},
      {no_marker, "base " + no_marker.text() +
                      " is not a package made by pack: it has no Brackmoss/.brackmoss-install"},
      {format1, "base " + format1.text() +
                    " has an install marker of format 1, which lists no file sizes and hashes: a "
                    "patch cannot be made against it; players of that build need a full package"},
      {lying, "base " + lying.text() +
                  " does not hold what its marker lists:\n  base file data/big.pak differs from "
                  "the base's install marker ("},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.base.text());
    const Result<PatchSummary> patch = pack_patch(real_os(), options(v2_, patch_, c.base));
    ASSERT_FALSE(patch.ok());
    EXPECT_TRUE(patch.error().starts_with(c.error)) << patch.error();
    EXPECT_FALSE(test::file_exists(patch_));
    // Looks for the temporary output too, so a refusal may not leave a half-written file behind.
    EXPECT_FALSE(test::file_exists(Path(patch_.text() + ".partial")));
  }
}

using test::MemoryFile;

// The first 8 bytes of a stream name its format. If the file was shipped whole there is no such
// entry, so the lookup fails the test and the result is empty.
std::string magic_of(const Entries& entries, const std::string& relative) {
  return entry_data(entries, "Brackmoss-patch/deltas/" + relative).substr(0, 8);
}

// A patch is installed by its base build's updater: its deltas are of the
// newest format that updater says it reads, format 1 from one that says
// nothing, and verify refuses a delta the base's updater cannot read.
TEST_F(PatchPackTest, DeltaFormatIsWhatTheBasesUpdaterReads) {
  // Updaters in miniature: one of format 2 (this tree's, of format 3, gets
  // the other layout: AFormat3BaseGetsTheMarkerAsADelta), or none.
  const std::string updater = std::string("MZ code\0", 8) + kFormats12 + '\0';
  const Path new_updater = tmp_ / "new-updater.exe";
  write_file(new_updater, updater);
  const Path old_updater = tmp_ / "old-updater.exe";
  write_file(old_updater, "MZ an updater from before format 2");
  // A small file with one byte changed: format 2 only makes a delta of it.
  const std::string small = noise(20000, 11);
  std::string small2 = small;
  small2[5000] = static_cast<char>(~small2[5000]);
  write_file(v1_.join("data/small.bin"), small);
  write_file(v2_.join("data/small.bin"), small2);
  const struct {
    const char* name;
    std::string shipped;  // the base's brackmoss-updater.exe
    std::optional<Path> given;
    std::string magic;
    std::string why;
  } kCases[] = {
      {"ships an updater of format 2", updater, std::nullopt, kDelta2Magic,
       "the base's brackmoss-updater.exe reads formats 1 2"},
      {"ships an older updater", read_file(old_updater), std::nullopt, kDeltaMagic,
       "the base's brackmoss-updater.exe reads formats 1"},
      {"older updater, a newer one named", read_file(old_updater), new_updater, kDelta2Magic,
       new_updater.text() + " reads formats 1 2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(v1_.join("brackmoss-updater.exe"), c.shipped);
    write_file(v2_.join("brackmoss-updater.exe"), c.shipped);
    ASSERT_TRUE(pack_build(real_os(), options(v1_, old_)).ok());
    const Result<PatchSummary> summary = make_patch_for(c.given);
    ASSERT_TRUE(summary.ok()) << summary.error();
    EXPECT_EQ(summary.value().delta_format_why, c.why);
    const Entries patch = entries_of(patch_);
    EXPECT_EQ(magic_of(patch, kBig), c.magic);
    if (c.magic != kDeltaMagic) {
      EXPECT_EQ(magic_of(patch, "data/small.bin"), c.magic);
    } else {
      EXPECT_EQ(entry_data(patch, "Brackmoss-patch/files/data/small.bin"), small2);
    }
    if (c.magic == kDelta2Magic) {
      // An updater of format 2 gets the deltas it always got, byte for byte.
      for (const std::string& f : {kBig, std::string("data/small.bin")}) {
        MemoryFile base(read_file(v1_.join(f)));
        MemoryFile target(read_file(v2_.join(f)));
        MemoryFile format2;
        ASSERT_TRUE(write_delta2(base, target, format2).ok());
        EXPECT_EQ(entry_data(patch, "Brackmoss-patch/deltas/" + f), format2.bytes()) << f;
      }
    }

    // verify asks the same updater as pack did, and refuses the patch
    // without it when the base ships an older one.
    VerifyReport report = verify(patch_, old_, c.given);
    EXPECT_TRUE(report.accepted) << report.problems.front();
    if (!c.given) continue;
    report = verify(patch_, old_);
    EXPECT_FALSE(report.accepted);
    EXPECT_EQ(report.problems,
              (Lines{"delta of data/big.pak is of format 2, which the base build's updater does "
                     "not read (the base's brackmoss-updater.exe reads formats 1)",
                     "delta of data/small.bin is of format 2, which the base build's updater "
                     "does not read (the base's brackmoss-updater.exe reads formats 1)"}));
  }
}

// A new file made of short pieces from all over a large old one: the
// matching finds each, but the updater would read the old file far more
// than 32 times over to rebuild it, and refuse. The publisher rebuilds each
// delta as the updater does, so that, should the encoder ever write such a
// delta (here: told not to keep its reads within the limit), that file goes
// whole, noted, and the patch passes verify's rebuild; the other deltas stay.
TEST_F(PatchPackTest, ADeltaTheUpdaterWouldRefuseGoesWhole) {
  const Path updater = tmp_ / "updater.exe";
  write_file(updater, std::string("MZ code\0", 8) + kFormats12 + '\0');
  const std::string scattered = scattered_atlas();
  ASSERT_TRUE(pack_build(real_os(), options(v1_, old_)).ok());
  PackOptions o = options(v2_, patch_, old_);
  o.base_updater = updater;
  o.delta2.plan_reads = false;
  const Result<PatchSummary> summary = pack_patch(real_os(), o);
  ASSERT_TRUE(summary.ok()) << summary.error();
  ASSERT_EQ(summary.value().refused_deltas.size(), 1u);
  EXPECT_TRUE(summary.value().refused_deltas[0].starts_with("data/atlas.pak: reads the source "))
      << summary.value().refused_deltas[0];
  const Entries patch = entries_of(patch_);
  EXPECT_TRUE(entry_data(patch, "Brackmoss-patch/files/data/atlas.pak") == scattered);
  EXPECT_EQ(magic_of(patch, kBig), kDelta2Magic);
  VerifyReport report = verify(patch_, old_, updater);
  EXPECT_TRUE(report.accepted) << report.problems.front();
}

// The same file packed as the encoder makes it: it keeps the matches the
// updater can afford to read and carries the rest as they are, so the file
// goes as a delta the updater takes, smaller than the file, and nothing is
// refused.
TEST_F(PatchPackTest, ADeltaIsMadeWithinTheUpdatersReads) {
  const Path updater = tmp_ / "updater.exe";
  write_file(updater, std::string("MZ code\0", 8) + kFormats123 + '\0');
  const std::string scattered = scattered_atlas();
  ASSERT_TRUE(pack_build(real_os(), options(v1_, old_)).ok());
  PackOptions o = options(v2_, patch_, old_);
  o.base_updater = updater;
  const Result<PatchSummary> summary = pack_patch(real_os(), o);
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(summary.value().refused_deltas, Lines{});
  const Entries patch = entries_of(patch_);
  std::size_t largest = 0;  // the atlas's stream; the others are a few bytes
  for (const auto& [name, data] : patch) {
    EXPECT_NE(name, "Brackmoss-patch/files/data/atlas.pak");
    if (name.starts_with("Brackmoss-patch/d/")) largest = std::max(largest, data.size());
  }
  EXPECT_GT(largest, scattered.size() / 10);
  EXPECT_LT(largest, scattered.size() * 9 / 10);
  EXPECT_TRUE(entry_data(patch, "Brackmoss-patch/patch").find("\ndelta\tdata/atlas.pak\t") !=
              std::string::npos);
  VerifyReport report = verify(patch_, old_, updater);
  EXPECT_TRUE(report.accepted) << report.problems.front();
}

// A file whose delta is made and then not kept goes whole from the data
// deflated while its delta was made, not deflated a second time: the same
// entry, on one worker and on many; and a file that changed since it was
// planned fails the pack rather than ship other bytes than the marker names.
TEST_F(PatchPackTest, AFileWhoseDeltaIsNotKeptGoesWholeAsDeflatedBesideIt) {
  const Path updater = tmp_ / "updater.exe";
  write_file(updater, std::string("MZ code\0", 8) + kFormats12 + '\0');
  // Letters only, so that the file deflates to about half; its delta, of
  // short pieces from all over the base, made without the encoder's own
  // check of the updater's reads, the updater would refuse.
  std::string old = noise(8u << 20, 31);
  for (char& c : old) c = static_cast<char>('a' + (static_cast<unsigned char>(c) & 15));
  std::string scattered;
  for (std::uint64_t i = 0; i < 4096; ++i) {
    scattered += old.substr((i * 2654435761u) % (old.size() - 64), 64);
  }
  write_file(v1_.join("data/atlas.pak"), old);
  write_file(v2_.join("data/atlas.pak"), scattered);
  ASSERT_TRUE(pack_build(real_os(), options(v1_, old_)).ok());
  std::string one_worker;
  for (const std::size_t jobs : {std::size_t{1}, std::size_t{8}}) {
    SCOPED_TRACE(std::to_string(jobs) + " jobs");
    PackOptions o = options(v2_, patch_, old_);
    o.base_updater = updater;
    o.delta2.plan_reads = false;
    o.jobs = jobs;
    const Result<PatchSummary> summary = pack_patch(real_os(), o);
    ASSERT_TRUE(summary.ok()) << summary.error();
    ASSERT_EQ(summary.value().refused_deltas.size(), 1u);
    const Entries patch = entries_of(patch_);
    EXPECT_TRUE(entry_data(patch, "Brackmoss-patch/files/data/atlas.pak") == scattered);
    Result<std::unique_ptr<File>> file = real_os().open_read(patch_);
    ASSERT_TRUE(file.ok());
    Result<ZipReader> zip = ZipReader::open(*file.value());
    ASSERT_TRUE(zip.ok());
    for (std::size_t i = 0; i < zip.value().size(); ++i) {
      const ZipEntry e = zip.value().info(i);
      if (e.name == "Brackmoss-patch/files/data/atlas.pak") {
        EXPECT_LT(e.compressed_size, scattered.size() * 3 / 4) << "deflated";
      }
    }
    if (jobs == 1) one_worker = read_file(patch_);
    EXPECT_TRUE(read_file(patch_) == one_worker);
    EXPECT_TRUE(verify(patch_, old_, updater).accepted);
  }

  // The file rewritten, at its size, once pack has hashed it: the data
  // deflated beside its delta are not what the marker names.
  test::FaultyPlatform os(real_os());
  int opened = 0;
  const Path atlas = v2_.join("data/atlas.pak");
  os.set_hook([&](test::Op op, const Path& p, int) -> std::optional<Error> {
    if (op == test::Op::kOpenRead && p.text() == atlas.text() && ++opened == 2) {
      std::string other = scattered;
      other[100] = static_cast<char>(other[100] ^ 1);
      std::FILE* f = std::fopen(atlas.text().c_str(), "wb");
      std::fwrite(other.data(), 1, other.size(), f);
      std::fclose(f);
    }
    return std::nullopt;
  });
  PackOptions o = options(v2_, patch_, old_);
  o.base_updater = updater;
  o.delta2.plan_reads = false;
  o.jobs = 1;
  const Result<PatchSummary> summary = pack_patch(os, o);
  ASSERT_FALSE(summary.ok());
  EXPECT_EQ(summary.error(),
            "add data/atlas.pak: Brackmoss-patch/files/data/atlas.pak changed while packing");
}

// Two builds where files moved, were renamed or share one change, packed
// against a base whose updater reads `formats` ("1 2 3").
class SourcesTest : public PatchPackTest {
 protected:
  // `edit` changes 64 bytes at `at` to a mark of its own.
  static std::string edited(std::string bytes, std::size_t at, char mark) {
    for (std::size_t i = 0; i < 64; ++i) bytes[at + i] = mark;
    return bytes;
  }
  static std::string inserted(const std::string& bytes, std::size_t at, const std::string& what) {
    return bytes.substr(0, at) + what + bytes.substr(at);
  }
  void make_builds() {
    const std::string pak = noise(300000, 21);
    const std::string level = noise(200000, 22);
    const std::string moved = noise(100000, 23);
    const std::string efi = noise(400000, 24);
    // One change in every image: a block no base file holds.
    const std::string shared = noise(60000, 30);
    write_file(w1_.join("Game.exe"), "MZ game 1");
    write_file(w1_.join("packs/pak-v12.pak"), pak);
    write_file(w1_.join("old/maps/level.dat"), level);
    write_file(w1_.join("moved.bin"), moved);
    write_file(w2_.join("Game.exe"), "MZ game 2");
    write_file(w2_.join("packs/pak-v13.pak"), edited(pak, 1000, 'p'));
    write_file(w2_.join("new/maps/level.dat"), edited(level, 5000, 'l'));
    write_file(w2_.join("sub/moved.bin"), edited(moved, 70000, 'm'));
    for (const char c : {'a', 'b', 'c'}) {
      const std::string name = std::string("efi/") + c + ".efi";
      const std::string own = edited(efi, 1000 + 1000 * static_cast<std::size_t>(c - 'a'), c);
      write_file(w1_.join(name), own);
      write_file(w2_.join(name), inserted(own, 200000, shared));
    }
    // New in 2, near-identical to each other: the first goes whole, the
    // second reads it.
    const std::string dlc = noise(150000, 25);
    write_file(w2_.join("dlc/x1.dat"), dlc);
    write_file(w2_.join("dlc/x2.dat"), edited(dlc, 9000, 'x'));
    ASSERT_TRUE(pack_build(real_os(), options(w1_, base_)).ok());
  }
  Result<PatchSummary> make(const std::string& formats) {
    write_file(updater_, "MZ code brackmoss-updater delta formats: " + formats + '\0');
    PackOptions o = options(w2_, patch_, base_);
    o.base_updater = updater_;
    return pack_patch(real_os(), o);
  }
  std::string description() { return entry_data(entries_of(patch_), "Brackmoss-patch/patch"); }
  std::string base_line() {
    const std::string marker = entry_data(entries_of(base_), "Brackmoss/.brackmoss-install");
    return "brackmoss-patch 1\nbase\t" + lower_hex(sha256_of(marker).value()) + "\n";
  }
  // The description's lines after the header, base and marker lines.
  std::string delta_lines() {
    const std::string text = description();
    EXPECT_TRUE(text.starts_with("brackmoss-patch 2\n")) << text;
    std::size_t at = 0;
    for (int line = 0; line < 3 && at != std::string::npos; ++line) at = text.find('\n', at) + 1;
    return text.substr(at);
  }
  // The stream of `target` in a patch of description version 2: named by
  // its delta line's number.
  std::string stream_of(const std::string& target) {
    const std::string lines = delta_lines();
    std::size_t number = 1;
    for (std::size_t at = 0; at < lines.size(); at = lines.find('\n', at) + 1, ++number) {
      const std::size_t tab = lines.find('\t', at);
      const std::size_t end = lines.find('\t', tab + 1);
      if (lines.substr(tab + 1, end - tab - 1) == target) {
        return entry_data(entries_of(patch_), "Brackmoss-patch/d/" + std::to_string(number));
      }
    }
    ADD_FAILURE() << "no delta line for " << target;
    return {};
  }

  Path w1_ = tmp_ / "w1";
  Path w2_ = tmp_ / "w2";
  Path base_ = tmp_ / "w-1.zip";
  Path updater_ = tmp_ / "base-updater.exe";
};

// A renamed or moved file, a pack named after its version and a file in a
// renamed folder get a delta from their old selves; the near-identical
// images share their one change: each after the first reads the one before
// it as well as its own old version; of two new near-identical files the
// second reads the first, shipped whole. verify rebuilds every file.
TEST_F(SourcesTest, DeltasReadRenamedAndNearIdenticalFiles) {
  make_builds();
  const Result<PatchSummary> summary = make("1 2 3");
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(summary.value().whole, 2u);   // Game.exe, dlc/x1.dat
  EXPECT_EQ(summary.value().deltas, 8u);  // the marker among them
  EXPECT_EQ(summary.value().other_sources, 6u);
  EXPECT_EQ(delta_lines(), std::string() +
                               "rebuild\tdlc/x2.dat\tnew\tdlc/x1.dat\n"
                               "delta\tefi/a.efi\tefi/a.efi\n"
                               "rebuild\tefi/b.efi\tbase\tefi/b.efi\tnew\tefi/a.efi\n"
                               "rebuild\tefi/c.efi\tbase\tefi/c.efi\tnew\tefi/b.efi\n"
                               "delta\tnew/maps/level.dat\told/maps/level.dat\n"
                               "delta\tpacks/pak-v13.pak\tpacks/pak-v12.pak\n"
                               "delta\tsub/moved.bin\tmoved.bin\n");
  // The shared block travels once.
  EXPECT_GT(stream_of("efi/a.efi").size(), 60000u);
  for (const char* later : {"efi/b.efi", "efi/c.efi"}) {
    EXPECT_LT(stream_of(later).size(), 2000u) << later;
  }
  for (const char* renamed :
       {"dlc/x2.dat", "new/maps/level.dat", "packs/pak-v13.pak", "sub/moved.bin"}) {
    EXPECT_LT(stream_of(renamed).size(), 2000u) << renamed;
  }
  VerifyReport report = verify(patch_, base_, updater_);
  EXPECT_TRUE(report.accepted) << report.problems.front();
  EXPECT_EQ(report.lines.back(),
            "  rebuild:     OK (2 whole, 7 rebuilt from deltas, 0 unchanged from the base)");

  // Same inputs, same bytes.
  const std::string first = read_file(patch_);
  ASSERT_TRUE(make("1 2 3").ok());
  EXPECT_TRUE(read_file(patch_) == first);

  // An updater that reads format 2 only cannot read a delta of several
  // files: verify refuses the patch for its players.
  write_file(updater_, std::string("MZ code brackmoss-updater delta formats: 1 2") + '\0');
  report = verify(patch_, base_, updater_);
  EXPECT_FALSE(report.accepted);
  const std::string why = " is of format 3, which the base build's updater does not read (" +
                          updater_.text() + " reads formats 1 2)";
  EXPECT_EQ(
      report.problems,
      (Lines{"the patch rebuilds the install marker from the base's and names its deltas by "
             "number (format 3), which the base build's updater does not read (" +
                 updater_.text() + " reads formats 1 2)",
             "delta of dlc/x2.dat" + why, "delta of efi/a.efi" + why, "delta of efi/b.efi" + why,
             "delta of efi/c.efi" + why, "delta of new/maps/level.dat" + why,
             "delta of packs/pak-v13.pak" + why, "delta of sub/moved.bin" + why}));
}

// A source rewritten after the patch was planned, while the deltas are
// made: a file of the new build that a delta reads after it is shipped
// whole, or the publisher's copy of a base file of another name. The
// delta's reads prove each source against its marker's record, so the
// pack fails, naming the file, instead of shipping a delta the updater
// would refuse (or one that rebuilds other bytes).
TEST_F(SourcesTest, ASourceRewrittenWhileTheDeltasAreMadeFailsThePack) {
  make_builds();
  write_file(updater_, "MZ code brackmoss-updater delta formats: 1 2 3" + std::string(1, '\0'));
  const MarkerFiles base_files =
      parse_install_marker_files(entry_data(entries_of(base_), "Brackmoss/.brackmoss-install"));
  ASSERT_TRUE(base_files);
  std::size_t level = 0;
  while (level < base_files->size() && (*base_files)[level].relative != "old/maps/level.dat") {
    ++level;
  }
  const Path temp = tmp_ / "temp";
  const Path scratch = temp.join("brackmoss-publish-4242-0");
  const struct {
    const char* name;
    Path source;
    std::string error;
  } kCases[] = {
      {"a file of the new build", w2_.join("dlc/x1.dat"),
       "delta of dlc/x2.dat: read base: file dlc/x1.dat of the new build changed while packing: "},
      {"a base file of another name", scratch.join("b" + std::to_string(level)),
       "delta of new/maps/level.dat: read base: base file old/maps/level.dat changed while "
       "packing: "},
  };
  for (const auto& c : kCases) {
    for (const std::size_t jobs : {std::size_t{1}, std::size_t{8}}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(jobs) + " jobs");
      test::FaultyPlatform os(real_os());
      os.set_temp_dir(temp);
      os.set_process_id(4242);
      write_file(temp.join("keep"), "");
      // The first delta made: planning is done, and no delta has read yet.
      std::string planned;
      os.set_hook([&](test::Op op, const Path& path, int) -> std::optional<Error> {
        if (op != test::Op::kCreateFile || !planned.empty() ||
            !path.text().starts_with(scratch.join("d").text())) {
          return std::nullopt;
        }
        planned = read_file(c.source);
        std::string rewritten = planned;
        rewritten[rewritten.size() / 2] ^= 1;
        write_file(c.source, rewritten);
        return std::nullopt;
      });
      PackOptions o = options(w2_, patch_, base_);
      o.base_updater = updater_;
      o.jobs = jobs;
      const Result<PatchSummary> summary = pack_patch(os, o);
      ASSERT_FALSE(planned.empty());
      if (c.source.text().starts_with(w2_.text())) write_file(c.source, planned);
      ASSERT_FALSE(summary.ok());
      EXPECT_TRUE(summary.error().starts_with(c.error)) << summary.error();
    }
  }
}

// A base whose updater reads formats 1 and 2 gets the patch it got before:
// each delta from the base file of its own name, the rest whole.
TEST_F(SourcesTest, AnUpdaterOfFormat2GetsTheSamePatchAsBefore) {
  make_builds();
  const Result<PatchSummary> summary = make("1 2");
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(summary.value().whole, 7u);
  EXPECT_EQ(summary.value().deltas, 3u);
  EXPECT_EQ(summary.value().other_sources, 0u);
  EXPECT_EQ(description(), base_line() +
                               "delta\tefi/a.efi\tefi/a.efi\n"
                               "delta\tefi/b.efi\tefi/b.efi\n"
                               "delta\tefi/c.efi\tefi/c.efi\n");
  EXPECT_EQ(names_of(entries_of(patch_)),
            (std::vector<std::string>{
                "Brackmoss-patch/patch", "Brackmoss-patch/files/.brackmoss-install",
                "Brackmoss-patch/files/Game.exe", "Brackmoss-patch/files/dlc/x1.dat",
                "Brackmoss-patch/files/dlc/x2.dat", "Brackmoss-patch/deltas/efi/a.efi",
                "Brackmoss-patch/deltas/efi/b.efi", "Brackmoss-patch/deltas/efi/c.efi",
                "Brackmoss-patch/files/new/maps/level.dat",
                "Brackmoss-patch/files/packs/pak-v13.pak", "Brackmoss-patch/files/sub/moved.bin"}));
  EXPECT_TRUE(verify(patch_, base_, updater_).accepted);
}

// A base whose updater reads formats 1 and 2 gets the patch it always got,
// byte for byte: its updater knows no other layout. (The digest is of the
// patch this fixture gave before the updaters read format 3.)
TEST_F(PatchPackTest, AFormat2BaseGetsTheSameBytesAsEver) {
  const Path updater = updater_reading("updater-2.exe", kFormats12);
  ASSERT_TRUE(make_patch_for(updater).ok());
  EXPECT_EQ(lower_hex(sha256_of(read_file(patch_)).value()),
            "2613982c61b862ea441a8ce19a27bdfb972a878a1f9d3a0dc8b0c0ac9b6c6fa2");
}

// A base whose updater reads format 3 gets the new marker as a delta of its
// own and the streams by number: the installation ends with the same marker
// as the full package's, and verify --base rebuilds it, but not for a base
// whose updater reads formats 1 and 2 only.
TEST_F(PatchPackTest, AFormat3BaseGetsTheMarkerAsADelta) {
  const Path updater = updater_reading("updater-3.exe", kFormats123);
  const Result<PatchSummary> summary = make_patch_for(updater);
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(summary.value().whole, 4u);   // Game.exe, new, small, empty
  EXPECT_EQ(summary.value().deltas, 2u);  // the marker and big.pak
  const Entries patch = entries_of(patch_);
  EXPECT_EQ(names_of(patch),
            (std::vector<std::string>{
                "Brackmoss-patch/patch", "Brackmoss-patch/m", "Brackmoss-patch/files/Game.exe",
                "Brackmoss-patch/d/1", "Brackmoss-patch/files/data/new.txt", "Brackmoss-patch/d/2",
                "Brackmoss-patch/files/data/small.txt", "Brackmoss-patch/files/empty.cfg"}));
  const std::string base_marker = entry_data(entries_of(old_), "Brackmoss/.brackmoss-install");
  ASSERT_TRUE(pack_build(real_os(), options(v2_, tmp_ / "update-2.zip")).ok());
  const std::string new_marker =
      entry_data(entries_of(tmp_ / "update-2.zip"), "Brackmoss/.brackmoss-install");
  EXPECT_EQ(entry_data(patch, "Brackmoss-patch/patch"),
            "brackmoss-patch 2\nbase\t" + lower_hex(sha256_of(base_marker).value()) + "\nmarker\t" +
                std::to_string(new_marker.size()) + "\t" +
                lower_hex(sha256_of(new_marker).value()) +
                "\ndelta\tdata/big.pak\tdata/big.pak\ndelta\tdata/renamed.bin\tdata/old.bin\n");
  const std::string marker_delta = entry_data(patch, "Brackmoss-patch/m");
  EXPECT_EQ(test::rebuilt(marker_delta, base_marker, new_marker.size()), new_marker);
  EXPECT_EQ(entry_data(patch, "Brackmoss-patch/d/1").substr(0, 8), kDelta3Magic);

  VerifyReport report = verify(patch_, old_, updater);
  EXPECT_TRUE(report.accepted) << report.problems.front();
  const Path older = updater_reading("updater-2.exe", kFormats12);
  report = verify(patch_, old_, older);
  EXPECT_FALSE(report.accepted);
  EXPECT_EQ(report.problems,
            (Lines{"the patch rebuilds the install marker from the base's and names its deltas by "
                   "number (format 3), which the base build's updater does not read (" +
                       older.text() + " reads formats 1 2)",
                   "delta of data/big.pak is of format 3, which the base build's updater does not "
                   "read (" +
                       older.text() + " reads formats 1 2)"}));
}

// verify --base refuses a marker delta that rebuilds anything but the marker
// the description names, and a patch that ships the marker whole beside it.
TEST_F(PatchPackTest, VerifyRebuildsTheMarkerFromTheBase) {
  const Path updater = updater_reading("updater-3.exe", kDeltaFormatsMarker);
  ASSERT_TRUE(make_patch_for(updater).ok());
  const std::string marker_delta = entry_data(entries_of(patch_), "Brackmoss-patch/m");
  rewrite_entry(patch_, "Brackmoss-patch/m", "flip", marker_delta.size() - 2);
  VerifyReport report = verify(patch_, old_, updater);
  EXPECT_FALSE(report.accepted);
  ASSERT_FALSE(report.problems.empty());
  EXPECT_TRUE(
      report.problems.front().starts_with("rebuilt install marker differs from the description: "))
      << report.problems.front();
  // Built on another base, the same delta rebuilds another marker.
  write_file(v1_.join("data/extra.txt"), "one more file");
  const Path other = tmp_ / "update-1b.zip";
  ASSERT_TRUE(pack_build(real_os(), options(v1_, other)).ok());
  ASSERT_TRUE(make_patch_for(updater).ok());
  report = verify(patch_, other, updater);
  EXPECT_FALSE(report.accepted);
  ASSERT_FALSE(report.problems.empty());
  EXPECT_TRUE(report.problems.front().starts_with("the patch's base ")) << report.problems.front();
}

// A delta cut short fails verify's rebuild by name, as the updater's would.
TEST_F(PatchPackTest, VerifyCatchesACutFormat2Delta) {
  expect_cut_delta_caught(kFormats12, "Brackmoss-patch/deltas/" + kBig, kDelta2Magic);
}

TEST_F(PatchPackTest, VerifyCatchesACutFormat3Delta) {
  expect_cut_delta_caught(kFormats123, "Brackmoss-patch/d/1", kDelta3Magic);
}

TEST_F(PatchPackTest, VerifyCatchesACutFormat4Delta) {
  expect_cut_delta_caught(kDeltaFormatsMarker, "Brackmoss-patch/d/1", kDelta4Magic);
}

// An executable of the base whose code moved gets the reference transform,
// in format 3 for a base whose updater reads "1 2 3" and in format 4 for one
// that reads 4, and verify's rebuild of it is the new file; verify refuses
// the format 4 delta for a base whose updater reads "1 2 3".
TEST_F(PatchPackTest, AnExecutableGetsTheReferenceTransform) {
  write_file(v1_.join("bin/tool.exe"), test::tiny_executable({.version = 1}));
  write_file(v2_.join("bin/tool.exe"), test::tiny_executable({.version = 2}));
  ASSERT_TRUE(pack_build(real_os(), options(v1_, old_)).ok());
  const Path format3 = updater_reading("updater-3.exe", kFormats123);
  const Path format4 = updater_reading("updater-4.exe", kDeltaFormatsMarker);
  std::map<int, std::size_t> sizes;
  for (const auto& [updater, magic] : {std::pair{format3, std::string(kDelta3Magic)},
                                       std::pair{format4, std::string(kDelta4Magic)}}) {
    SCOPED_TRACE(magic);
    ASSERT_TRUE(make_patch_for(updater).ok());
    // Its stream is named by the number of its delta line.
    const Entries patch = entries_of(patch_);
    const std::string description = entry_data(patch, "Brackmoss-patch/patch");
    const std::size_t line = description.find("\ndelta\tbin/tool.exe\tbin/tool.exe\n");
    ASSERT_NE(line, std::string::npos) << description;
    const std::size_t first = description.find("\ndelta\t");
    const auto number =
        1 + std::count(description.begin() + static_cast<std::ptrdiff_t>(first),
                       description.begin() + static_cast<std::ptrdiff_t>(line), '\n');
    const std::string stream = entry_data(patch, "Brackmoss-patch/d/" + std::to_string(number));
    ASSERT_GT(stream.size(), 8u);
    EXPECT_EQ(stream.substr(0, 8), magic);
    EXPECT_EQ(stream[8], '\1') << "the transform";
    sizes[magic[7] - '0'] = stream.size();
    const VerifyReport report = verify(patch_, old_, updater);
    EXPECT_TRUE(report.accepted) << report.problems.front();
  }
  EXPECT_LT(sizes[4], sizes[3]);
  const VerifyReport report = verify(patch_, old_, format3);
  EXPECT_FALSE(report.accepted);
  const std::string why = " is of format 4, which the base build's updater does not read (" +
                          format3.text() + " reads formats 1 2 3)";
  EXPECT_EQ(report.problems, (Lines{"delta of bin/tool.exe" + why, "delta of data/big.pak" + why}));
}

// A base whose updater reads "1 2 3" gets the patch it got before format 4,
// byte for byte, executables and their reference transform included. (The
// digest is of the patch this fixture gave before the updaters read format
// 4.)
TEST_F(PatchPackTest, AFormat3BaseGetsTheSameBytesAsEver) {
  write_file(v1_.join("bin/tool.exe"), test::tiny_executable({.version = 1}));
  write_file(v2_.join("bin/tool.exe"), test::tiny_executable({.version = 2}));
  ASSERT_TRUE(pack_build(real_os(), options(v1_, old_)).ok());
  ASSERT_TRUE(make_patch_for(updater_reading("updater-3.exe", kFormats123)).ok());
  EXPECT_EQ(lower_hex(sha256_of(read_file(patch_)).value()),
            "2faa94cc35b7cfc825c648aedc7771d0b31a9dc49b0895fde0a0274fbec3e8e2");
}

// The command: the summary line, and verify's refusal of a patch without
// its base.
TEST_F(PatchPackTest, Commands) {
  const test::Captured packed = test::run_captured(
      BM_PUBLISH_EXE,
      {"pack", v2_.text(), "-o", patch_.text(), "--exe", "Game.exe", "--base", old_.text()});
  ASSERT_EQ(packed.code, 0) << packed.err;
  // The 7 changed files are 5 whole including the marker, 1 delta and 1 copy. Counts of one take
  // the singular here, while IdenticalBuilds covers "0 deltas" and "0 copies".
  EXPECT_TRUE(packed.err.starts_with("patch " + patch_.text() +
                                     ": 7 files changed (5 whole, 1 delta, 1 copy), 1 unchanged, "))
      << packed.err;
  EXPECT_NE(packed.err.find("% of the full package's ~"), std::string::npos) << packed.err;
  EXPECT_TRUE(packed.err.ends_with(
      " (estimated)\n  deltas of format 1: the base ships no brackmoss-updater.exe "
      "(--base-updater names the one its players run)\n"))
      << packed.err;

  // Run inside the build with the base beside the output: neither is packed.
  ASSERT_TRUE(real_os().rename_replace(old_, v2_.join("update-1.zip")).ok());
  const test::Captured inside = test::run_captured(
      BM_PUBLISH_EXE,
      {"pack", ".", "-o", "patch.zip", "--exe", "Game.exe", "--base", "update-1.zip", "-q"},
      test::in_directory(v2_.text()));
  ASSERT_EQ(inside.code, 0) << inside.err;
  EXPECT_EQ(inside.err, "");
  // The first run's patch is the reference. Had update-1.zip or patch.zip been taken for a game
  // file, it would appear as an extra entry and in the marker, and the lists would differ. With
  // -q, success prints nothing.
  EXPECT_EQ(entries_of(v2_.join("patch.zip")), entries_of(patch_));
}

}  // namespace
}  // namespace bm::publish
