/*
 * Checks the package verifier against archives it must accept and archives it must refuse, first
 * by direct calls and then through the built command. A fixture packs a small build and signs it,
 * so a test starts from a package that passes and then spoils one thing: a manifest field, the
 * archive's bytes, the executable's name or a command argument. Signing records the digest of the
 * archive as it stands, so a test that changes the archive either signs again or expects the
 * digest to fail. Later tests build archives with other tools and compare the exact list of
 * problems.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "publish/pack.h"
#include "publish/sign.h"
#include "publish/verify_package.h"

// Built with the command itself, once the updater's ZIP reader is here.
#include "support/capture.h"
#include "support/releases_posix.h"
#include "support/test_util.h"

namespace bm::publish {
namespace {

using test::read_file;
using test::real_os;
using test::TempDir;
using test::write_file;
using Lines = std::vector<std::string>;

// Report lines are compared as whole strings, so the two leading spaces and the padding after the
// colon are part of the expected text.
const char kOk[] = "  signature:   OK";

// GoogleTest builds a new fixture for each test, so a test may damage the archive, add to the
// build folder or sign again without affecting the others.
class VerifyTest : public ::testing::Test {
 protected:
  // The order matters: the files must exist before packing, and the archive must exist before
  // sign() can take its digest. A fatal failure in here, or in sign() when called from here, keeps
  // the test body from running.
  void SetUp() override {
    write_file(build_.join("Game.exe"), "MZ game");
    write_file(build_.join("data/level.txt"), std::string(5000, 'x'));
    PackOptions o;
    o.build_dir = build_;
    o.archive = archive_;
    o.exe = "Game.exe";
    Result<std::uint64_t> packed = pack_build(real_os(), o);
    ASSERT_TRUE(packed.ok()) << packed.error();
    sign();
  }
  // Signs the archive as it is now, with the development key.
  void sign() {
    // The version and file name given here become part of the manifest, and input() hands both
    // back to the verifier. A failed assertion returns from this helper only, leaving manifest_ as
    // it was.
    Result<Manifest> m = sign_archive(real_os(), private_key_, "2.0", "update.zip", archive_);
    ASSERT_TRUE(m.ok()) << m.error();
    manifest_ = m.value();
  }
  // Reads manifest_ at the moment of the call, so an input taken before a later sign() still holds
  // the old digest and signature. Tests change one field of the returned copy and leave the rest
  // valid, which ties the resulting failure to that field.
  VerifyInput input() const {
    return VerifyInput{public_key_,
                       manifest_.version,
                       manifest_.filename,
                       manifest_.sha256,
                       manifest_.signature_hex,
                       archive_,
                       "Game.exe",
                       std::nullopt};
  }

  // Must stay above build_ and archive_: members are initialised in declaration order, and both
  // paths are made from this folder.
  TempDir tmp_;
  Path build_ = tmp_ / "build";
  Path archive_ = tmp_ / "update.zip";
  std::string private_key_ = test::dev_private_key();
  std::string public_key_ = test::dev_public_key();
  Manifest manifest_;
};

TEST_F(VerifyTest, PackedAndSignedPackageIsAccepted) {
  VerifyInput in = input();
  // The updater lower-cases both hex fields at intake; so does verify.
  for (char& c : in.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const VerifyReport report = verify_package(real_os(), in);
  EXPECT_TRUE(report.accepted);
  // The three entries are the two files from SetUp and the install marker that the archive also
  // carries. Comparing the whole list also catches an additional or reordered line.
  EXPECT_EQ(report.lines, (Lines{kOk, "  sha256:      OK", "  archive:     OK (3 entries)",
                                 "  contents:    OK (the build under Brackmoss/)"}));
}

// A manifest for another version must fail the signature alone.
TEST_F(VerifyTest, WrongManifestFailsTheSignature) {
  // Only the version differs from what was signed. The digest check compares the archive with the
  // sha256 field, and neither has changed, so it still passes and shows that the checks are
  // reported independently.
  VerifyInput in = input();
  in.version = "2.1";
  const VerifyReport report = verify_package(real_os(), in);
  EXPECT_FALSE(report.accepted);
  EXPECT_EQ(report.lines[0],
            "  signature:   FAILED: manifest signature INVALID for version=2.1 "
            "filename=update.zip \xE2\x80\x94 refusing to apply");
  EXPECT_EQ(report.lines[1], "  sha256:      OK");
}

// An archive damaged after signing fails the digest; damaged and signed again
// (a broken build step) it passes the digest and fails the full read.
TEST_F(VerifyTest, DamagedArchiveFailsDigestAndRead) {
  // Finding the plain text works because this small file is stored uncompressed. Changing "MZ
  // game" to "ZZ game" keeps the length, so every offset in the ZIP stays right and only the
  // checksum of that entry goes wrong.
  std::string zip = read_file(archive_);
  const std::size_t at = zip.find("MZ game");
  ASSERT_NE(at, std::string::npos) << "Game.exe is stored";
  zip[at] = 'Z';
  write_file(archive_, zip);
  VerifyReport report = verify_package(real_os(), input());
  EXPECT_FALSE(report.accepted);
  // rfind with position 0 is a prefix test. The digests that follow in the message depend on the
  // archive's bytes, so they are left out of the comparison.
  EXPECT_EQ(report.lines[1].rfind("  sha256:      FAILED: sha256 mismatch: expected ", 0), 0u)
      << report.lines[1];

  // Signing again makes the manifest match the damaged bytes, so signature and digest pass and
  // only reading the entry can reveal the damage. input() has to be called again afterwards to
  // pick up the new manifest. The contents line stays OK because the names and the marker are
  // untouched.
  sign();
  report = verify_package(real_os(), input());
  EXPECT_FALSE(report.accepted);
  EXPECT_EQ(report.lines, (Lines{kOk, "  sha256:      OK",
                                 "  archive:     FAILED: Brackmoss/Game.exe: Invalid checksum",
                                 "  contents:    OK (the build under Brackmoss/)"}));
}

// The executable is matched with its exact letter case. "Other.exe" resembles nothing in the
// archive and gets no hint, while "game.exe" differs from a shipped name only in case, so the
// message offers that entry with its full archive path.
TEST_F(VerifyTest, ExecutableWhereTheUpdaterLooks) {
  VerifyInput in = input();
  in.exe = "Other.exe";
  VerifyReport report = verify_package(real_os(), in);
  EXPECT_FALSE(report.accepted);
  EXPECT_EQ(report.problems.back(), "executable missing at the build's top level: Other.exe");

  in.exe = "game.exe";
  report = verify_package(real_os(), in);
  EXPECT_EQ(report.problems.back(),
            "executable missing at the build's top level: game.exe; did you mean "
            "Brackmoss/Game.exe?");

  // A build at the archive's top level, as other tools make it.
  const Path flat = tmp_ / "flat.zip";
  // Changing into the build folder first makes the entry names relative to it, so Game.exe lands
  // at the archive's top level with no folder above it. The quotes keep a path with spaces in one
  // piece.
  ASSERT_EQ(std::system(("cd '" + build_.text() + "' && zip -qr '" + flat.text() + "' .").c_str()),
            0);
  in = input();
  // The manifest still describes the fixture's own archive, so the digest cannot match this one.
  // The test therefore looks only at the last check and the last problem, which concern the
  // contents. Game.exe is found at the top level here, leaving the missing marker as the single
  // problem.
  in.archive = flat;
  report = verify_package(real_os(), in);
  EXPECT_EQ(report.checks.back().text, "1 problem");
  EXPECT_EQ(report.problems.back(),
            "install marker missing: .brackmoss-install (without it no later update can remove "
            "a file this build ships)");
}

// Runs the built command as a separate process, so argument parsing, exit code and both output
// streams are tested as a caller would meet them.
test::Captured publish(const std::vector<std::string>& args, const test::CaptureInput& input = {}) {
  return test::run_captured(BM_PUBLISH_EXE, args, input);
}

TEST_F(VerifyTest, CommandPrintsTheReportAndExitsByTheVerdict) {
  const Path key = tmp_ / "public.pem";
  write_file(key, public_key_);
  // The cases below overwrite entries by position: index 2 is the key's path and index 4 the
  // version. Adding or moving an argument here means adjusting those indexes.
  const std::vector<std::string> args = {"verify",
                                         "--key",
                                         key.text(),
                                         "--version",
                                         "2.0",
                                         "--filename",
                                         "update.zip",
                                         "--sha256",
                                         manifest_.sha256,
                                         "--signature",
                                         manifest_.signature_hex,
                                         "--exe",
                                         "Game.exe",
                                         archive_.text()};
  test::Captured r = publish(args);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "  signature:   OK\n  sha256:      OK\n  archive:     OK (3 entries)\n"
            "  contents:    OK (the build under Brackmoss/)\n"
            "verify: sound; the updater would accept this package and install it faithfully\n");
  EXPECT_EQ(r.err, "");

  // Works on a copy, so the valid arguments remain for the next case. With version 9.9 only the
  // signature fails, hence "1 problem" in the verdict.
  std::vector<std::string> wrong = args;
  wrong[4] = "9.9";
  r = publish(wrong);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("verify: NOT sound (1 problem); the updater would refuse this package or "
                       "install it badly\n"),
            std::string::npos)
      << r.out;

  // The private key is refused with what to do instead.
  const std::string private_path = std::string(BM_SOURCE_DIR) + "/keys/dev-private.pem";
  // Starts again from the valid arguments, so the version is 2.0 once more and the key is the only
  // thing wrong. The exit code is 1 as for a bad package, but here the message goes to standard
  // error and no report is printed.
  wrong = args;
  wrong[2] = private_path;
  r = publish(wrong);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "brackmoss-publish verify: " + private_path +
                       " is a private key; give its public half: openssl pkey -in " + private_path +
                       " -pubout -out public.pem\n");
  EXPECT_EQ(r.out, "");
}

// sign's output goes straight into verify, in either form and from a file or
// a pipe; the key comes from the PEM or from the updater that embeds it.
TEST_F(VerifyTest, ManifestRoundTrip) {
  const std::string private_key = std::string(BM_SOURCE_DIR) + "/keys/dev-private.pem";
  const std::string public_key = std::string(BM_SOURCE_DIR) + "/keys/dev-public.pem";
  // The updater case can only succeed if the key built into the updater is the one that signs
  // here. With another key configured that case is skipped, while the file and pipe cases still
  // run.
  const bool updater_has_dev_key = read_file(Path(BM_PUBLIC_KEY_FILE)) == public_key_;
  for (const bool json : {false, true}) {
    std::vector<std::string> sign = {"sign", "--key",      private_key,  "--version",
                                     "2.0",  "--filename", "update.zip", archive_.text()};
    if (json) sign.push_back("--json");
    const test::Captured manifest = publish(sign);
    ASSERT_EQ(manifest.code, 0) << manifest.err;
    const Path manifest_file = tmp_ / (json ? "update.json" : "update.manifest");
    // The file holds exactly what sign printed, so any stray text in its output would reach
    // verify's manifest parser. The pipe case feeds the same bytes through standard input,
    // selected by "-".
    write_file(manifest_file, manifest.out);
    const struct {
      const char* what;
      std::vector<std::string> args;
      test::CaptureInput input;
    } kCases[] = {
        {"file", {"--key", public_key, "--manifest", manifest_file.text()}, {}},
        {"pipe", {"--key", public_key, "--manifest", "-"}, test::stdin_text(manifest.out)},
        {"updater", {"--updater", BM_UPDATER_EXE, "--manifest", manifest_file.text()}, {}},
    };
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(json ? "json, " : "lines, ") + c.what);
      if (std::string(c.what) == "updater" && !updater_has_dev_key) continue;
      // The remaining options are appended after the archive's path, so this also relies on
      // options being accepted behind the positional argument.
      std::vector<std::string> args = {"verify", "--exe", "Game.exe", archive_.text()};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const test::Captured r = publish(args, c.input);
      EXPECT_EQ(r.code, 0) << r.out << r.err;
    }
  }
  // This manifest also lacks a digest and a signature, yet the expected error names the misspelt
  // field. Reporting the unknown name points straight at the typing mistake, where a complaint
  // about a missing field would not.
  write_file(tmp_ / "typo.manifest", "version=2.0\nfilname=update.zip\n");
  const test::Captured r =
      publish({"verify", "--key", public_key, "--manifest", (tmp_ / "typo.manifest").text(),
               "--exe", "Game.exe", archive_.text()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "brackmoss-publish verify: manifest " + (tmp_ / "typo.manifest").text() +
                       ": unknown manifest field filname\n");
}

// --------------------------------------------------------------- foreign archives

struct ForeignEntry {
  std::string name;
  // For a symbolic link this is the link's target, since a ZIP stores the target's path as the
  // entry's contents.
  std::string data;
  bool symlink = false;
};

// Writes an archive with Python's zipfile, as a build script other than pack
// would: entries in the given order, symbolic links as Unix link entries.
void python_zip(const Path& archive, const std::vector<ForeignEntry>& entries) {
  std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n";
  // Turns text into a Python bytes expression made of numbers, for example "MZ" into
  // bytes([77,90,]). Quotes, backslashes and line breaks thus need no escaping in the generated
  // script. The cast to unsigned char keeps bytes from 128 up within the 0 to 255 that Python
  // accepts; a signed char would give negative numbers.
  auto literal = [](const std::string& text) {
    std::string out = "bytes([";
    for (char c : text) out += std::to_string(static_cast<unsigned char>(c)) + ",";
    return out + "])";
  };
  for (const ForeignEntry& e : entries) {
    script += "i = zipfile.ZipInfo(" + literal(e.name) + ".decode('utf-8'))\n";
    // System 3 marks the entry as made on Unix, so the upper 16 bits of the external attributes
    // are read as a file mode. That mode is what tells a link (0o120777) from a regular file
    // (0o100644).
    script += "i.create_system = 3\n";
    script +=
        std::string("i.external_attr = ") + (e.symlink ? "0o120777" : "0o100644") + " << 16\n";
    script += "z.writestr(i, " + literal(e.data) + ")\n";
  }
  // Closing writes the ZIP's central directory, without which readers could not list the entries.
  script += "z.close()\n";
  const Path py = Path(archive.text() + ".py");
  write_file(py, script);
  const test::Captured r = test::run_captured("/usr/bin/python3", {py.text(), archive.text()});
  ASSERT_EQ(r.code, 0) << r.err;
}

// Builds a format 1 marker: the header, then one path a line. Paths are relative to the build,
// without the archive's top folder, so {"Game.exe"} gives "brackmoss-install 1", a line break,
// "Game.exe" and a final line break.
std::string marker_of(const std::vector<std::string>& files) {
  std::string text = "brackmoss-install 1\n";
  for (const std::string& f : files) text += f + "\n";
  return text;
}

// Every refusal on an archive that pack did not make: one fault each on a
// sound archive, signed properly, so only the contents can fail it.
TEST_F(VerifyTest, ForeignArchivesEveryContentRefusal) {
  const std::string good_marker = marker_of({".brackmoss-install", "Game.exe", "data/a.txt"});
  const std::vector<ForeignEntry> sound = {{"Brackmoss/.brackmoss-install", good_marker},
                                           {"Brackmoss/Game.exe", "MZ"},
                                           {"Brackmoss/data/a.txt", "a"}};
  // Returns a changed copy of the sound entries. The marker must stay first in that list, because
  // entries[0] is the one replaced. An empty marker argument means keeping the good one, so this
  // helper cannot produce an empty marker file.
  auto with = [&sound](std::vector<ForeignEntry> more, const std::string& marker = "") {
    std::vector<ForeignEntry> entries = sound;
    if (!marker.empty()) entries[0].data = marker;
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
  };
  const struct {
    const char* what;
    std::vector<ForeignEntry> entries;
    // The complete list in the order reported, empty for a package that must be accepted. An added
    // regular file usually needs its own marker line too, or a second problem about the marker
    // would appear: CON.txt is listed so that only its reserved name is reported. Links, entries
    // outside the folder and skipped entries are reported once without being listed.
    std::vector<std::string> problems;
  } kCases[] = {
      {"sound", sound, {}},
      {"at the top level",
       {{".brackmoss-install", good_marker}, {"Game.exe", "MZ"}, {"data/a.txt", "a"}},
       {}},
      {"reserved name",
       with({{"Brackmoss/CON.txt", "x"}},
            marker_of({".brackmoss-install", "CON.txt", "Game.exe", "data/a.txt"})),
       {"reserved device name: CON.txt"}},
      {"the updater's lock",
       with({{"Brackmoss/.BRACKMOSS-LOCK", "x"}},
            marker_of({".BRACKMOSS-LOCK", ".brackmoss-install", "Game.exe", "data/a.txt"})),
       {"name the updater keeps for itself: .BRACKMOSS-LOCK"}},
      {"the updater's record and a set-aside folder",
       with({{"Brackmoss/.brackmoss-update.new", "x"},
             {"Brackmoss/.brackmoss-set-aside-3/game.exe.bmbak", "x"}},
            marker_of({".brackmoss-install", ".brackmoss-set-aside-3/game.exe.bmbak",
                       ".brackmoss-update.new", "Game.exe", "data/a.txt"})),
       {"name the updater keeps for itself: .brackmoss-set-aside-3",
        "name the updater keeps for itself: .brackmoss-update.new"}},
      {"letter case",
       with({{"Brackmoss/data/A.txt", "A"}},
            marker_of({".brackmoss-install", "Game.exe", "data/A.txt", "data/a.txt"})),
       {"names differ only in letter case: data/A.txt, data/a.txt"}},
      {"no marker",
       {{"Brackmoss/Game.exe", "MZ"}, {"Brackmoss/data/a.txt", "a"}},
       {"install marker missing: Brackmoss/.brackmoss-install (without it no later update can "
        "remove a file this build ships)"}},
      {"format 2 header over format 1 lines",
       with({}, "brackmoss-install 2\n.brackmoss-install\nGame.exe\ndata/a.txt\n"),
       {"install marker unusable: Brackmoss/.brackmoss-install must be UTF-8 without a "
        "byte-order mark, its first line exactly brackmoss-install 1 or brackmoss-install 2, and "
        "every line of a format 2 marker {size}<TAB>{sha256}<TAB>{path}"}},
      {"marker misses a file",
       with({}, marker_of({".brackmoss-install", "Game.exe"})),
       {"shipped file missing from the install marker: data/a.txt"}},
      {"marker lists too much",
       with({}, marker_of({".brackmoss-install", "Game.exe", "data/a.txt", "old.pak"})),
       {"install marker lists a file the build does not ship: old.pak"}},
      {"marker line ignored",
       with({}, marker_of({".brackmoss-install", "Game.exe", "data/a.txt", "..\\x.dll"})),
       {"install marker line the updater ignores: ..\\x.dll"}},
      {"link",
       with({{"Brackmoss/launcher", "Game.exe", /*symlink=*/true}}),
       {"symbolic link: launcher"}},
      {"outside the folder",
       with({{"readme.txt", "hi"}}),
       {"entry outside the top folder Brackmoss is never installed: readme.txt"}},
      {"climbing name",
       with({{"../evil.txt", "x"}}),
       {"entry the updater skips (it would land outside the staging directory): ../evil.txt"}},
      {"twice",
       with({{"Brackmoss/data\\a.txt", "again"}}),
       {"two entries extract to one file: data/a.txt"}},
      {"forbidden character",
       with({{"Brackmoss/a?.txt", "x"}},
            marker_of({".brackmoss-install", "Game.exe", "a?.txt", "data/a.txt"})),
       {"name holds a character Windows forbids: a?.txt"}},
      // Folders are names on the player's volume too, listed or not.
      {"folder entry ending in a backslash", with({{"Brackmoss/saves\\", ""}}), {}},
      {"reserved folder name, by a folder entry ending in a backslash",
       with({{"Brackmoss/AUX\\", ""}}),
       {"reserved device name: AUX"}},
      {"reserved folder name",
       with({{"Brackmoss/CON/x.txt", "x"}},
            marker_of({".brackmoss-install", "CON/x.txt", "Game.exe", "data/a.txt"})),
       {"reserved device name: CON"}},
      {"folders differ only in letter case",
       with({{"Brackmoss/Data/b.txt", "b"}},
            marker_of({".brackmoss-install", "Data/b.txt", "Game.exe", "data/a.txt"})),
       {"names differ only in letter case: Data, data"}},
      {"executable elsewhere",
       {{".brackmoss-install", marker_of({".brackmoss-install", "bin/Game.exe"})},
        {"bin/Game.exe", "MZ"}},
       {"executable missing at the build's top level: Game.exe; did you mean bin/Game.exe?"}},
      // The three faults of one careless build, all listed at once.
      {"every problem listed",
       {{"Brackmoss/Game.exe", "MZ"},
        {"Brackmoss/CON.txt", "x"},
        {"Brackmoss/data/a.txt", "a"},
        {"Brackmoss/data/A.txt", "A"}},
       {"reserved device name: CON.txt", "names differ only in letter case: data/A.txt, data/a.txt",
        "install marker missing: Brackmoss/.brackmoss-install (without it no later update can "
        "remove a file this build ships)"}},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own archive, foreign1.zip and so on, while the manifest says update.zip.
    // The sound cases pass all the same, so the name on disk need not equal the signed one.
    const Path archive = tmp_ / ("foreign" + std::to_string(++n) + ".zip");
    python_zip(archive, c.entries);
    Result<Manifest> m = sign_archive(real_os(), private_key_, "2.0", "update.zip", archive);
    ASSERT_TRUE(m.ok()) << m.error();
    const VerifyReport report = verify_package(
        real_os(), VerifyInput{public_key_, "2.0", "update.zip", m.value().sha256,
                               m.value().signature_hex, archive, "Game.exe", std::nullopt});
    EXPECT_EQ(report.problems, c.problems);
    // Signature, digest and archive are all in order here, so acceptance must depend on the list
    // of problems alone.
    EXPECT_EQ(report.accepted, c.problems.empty());
  }
}

// verify's folder refusals above are pack's own: the same build on disk is
// refused by pack for the same folder, and for nothing else.
TEST_F(VerifyTest, FolderRefusalsAreThoseOfPack) {
  // The second case needs a file system that tells Data from data. On one that ignores letter
  // case, both files would land in one folder and there would be nothing to refuse.
  const struct {
    std::vector<std::string> files;
    std::string problem;
  } kCases[] = {
      {{"CON/x.txt", "data/a.txt"}, "reserved device name: CON"},
      {{"Data/b.txt", "data/a.txt"}, "names differ only in letter case: Data, data"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.problem);
    const Path build = tmp_ / ("folders" + std::to_string(++n));
    write_file(build.join("Game.exe"), "MZ");
    for (const std::string& f : c.files) write_file(build.join(f), "x");
    PackOptions o;
    o.build_dir = build;
    // Uses the number already advanced for the build folder, so folders1 is packed to
    // folders1.zip. The archive lies beside the build, not inside it, and cannot become part of
    // what is packed.
    o.archive = tmp_ / ("folders" + std::to_string(n) + ".zip");
    o.exe = "Game.exe";
    Result<std::uint64_t> packed = pack_build(real_os(), o);
    ASSERT_FALSE(packed.ok());
    // Comparing the whole message proves that the folder's problem is the only one: a further
    // complaint, such as one about the file inside CON, would add a line.
    EXPECT_EQ(packed.error(), "build " + build.text() +
                                  " cannot be installed faithfully; refusing:\n  " + c.problem);
  }
}

// Info-ZIP's zip keeps symbolic links as links (-y), as a studio's script
// might; verify refuses them, and says so in JSON too.
TEST_F(VerifyTest, InfoZipLinksAndJsonReport) {
  // SetUp has already packed the build, so the link reaches only the archive made below. The
  // relative target resolves next to the link, inside the build folder.
  ASSERT_EQ(::symlink("Game.exe", build_.join("launcher").text().c_str()), 0);
  const Path zipped = tmp_ / "infozip.zip";
  // Without -y, zip would follow the link and store a second copy of Game.exe as an ordinary file,
  // leaving no link to refuse.
  ASSERT_EQ(
      test::run_shell("cd '" + build_.text() + "' && zip -qry '" + zipped.text() + "' .").code, 0);
  const std::string public_key = std::string(BM_SOURCE_DIR) + "/keys/dev-public.pem";
  Result<Manifest> m = sign_archive(real_os(), private_key_, "2.0", "update.zip", zipped);
  ASSERT_TRUE(m.ok()) << m.error();
  write_file(tmp_ / "m.txt", manifest_lines(m.value()));
  const test::Captured r = publish({"verify", "--json", "--key", public_key, "--manifest",
                                    (tmp_ / "m.txt").text(), "--exe", "Game.exe", zipped.text()});
  EXPECT_EQ(r.code, 1);
  // Reading the output with Python's own JSON parser shows that it is well-formed as well as
  // right. The script prints the verdict, then the problems one a line, then the names of the
  // checks that passed.
  const test::Captured parsed = test::run_captured(
      "/usr/bin/python3",
      {"-c",
       "import json, sys\nd = json.load(sys.stdin)\nprint(d['sound'])\n"
       "print('\\n'.join(d['problems']))\nprint([c['name'] for c in d['checks'] if c['ok']])"},
      test::stdin_text(r.out));
  EXPECT_EQ(parsed.code, 0) << parsed.err << r.out;
  // The marker is missing because zip packed the plain build folder, which has none. The contents
  // check is absent from the last line because it is the one that failed; the signature, the
  // digest and the reading of the archive are unaffected by a link.
  EXPECT_EQ(parsed.out,
            "False\nsymbolic link: launcher\ninstall marker missing: .brackmoss-install (without "
            "it no later update can remove a file this build ships)\n"
            "['signature', 'sha256', 'archive']\n");
}

}  // namespace
}  // namespace bm::publish
