#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "package/archive_layout.h"
#include "package/marker_format.h"
#include "publish/build_check.h"
#include "publish/pack.h"
#include "support/capture.h"
#include "support/faulty_platform.h"
#include "support/test_util.h"
#include "verify/digest.h"
#include "zip/zip_reader.h"

namespace bm::publish {
namespace {

using test::noise;
using test::read_file;
using test::real_os;
using test::TempDir;
using test::tree_contents;
using test::write_file;

// --------------------------------------------------------------- helpers

struct Shell {
  int rc = -1;
  std::string output;
};

// A shell command's exit code and what it printed, errors included.
Shell run(const std::string& command) {
  const test::Captured r = test::run_shell(command + " 2>&1");
  return {r.code, r.out};
}

std::string quoted(const Path& p) { return "'" + p.text() + "'"; }

std::string lines_of_text(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += "line " + std::to_string(i) + " of the level script\n";
  return s;
}

void make_executable(const Path& p) { ASSERT_EQ(::chmod(p.text().c_str(), 0755), 0); }

// What the central directory says about one entry.
struct CdEntry {
  std::string name;
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint32_t external = 0;
  bool zip64_extra = false;
};

struct CdInfo {
  std::vector<CdEntry> entries;
  bool zip64_end = false;
};

std::uint64_t le(const std::string& s, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  }
  return v;
}

// A deliberately small reader of what the packer writes (no comment, one
// disk), so the tests can look at fields unzip does not show.
CdInfo read_central_directory(const std::string& zip) {
  CdInfo info;
  const std::size_t eocd = zip.size() - 22;
  EXPECT_EQ(le(zip, eocd, 4), 0x06054b50u) << "the archive must end with its end record";
  std::uint64_t count = le(zip, eocd + 10, 2);
  std::uint64_t offset = le(zip, eocd + 16, 4);
  if (eocd >= 20 && le(zip, eocd - 20, 4) == 0x07064b50u) {
    info.zip64_end = true;
    const auto record = static_cast<std::size_t>(le(zip, eocd - 20 + 8, 8));
    EXPECT_EQ(le(zip, record, 4), 0x06064b50u);
    count = le(zip, record + 32, 8);
    offset = le(zip, record + 48, 8);
  }
  auto at = static_cast<std::size_t>(offset);
  for (std::uint64_t i = 0; i < count; ++i) {
    EXPECT_EQ(le(zip, at, 4), 0x02014b50u);
    CdEntry e;
    e.made_by = static_cast<std::uint16_t>(le(zip, at + 4, 2));
    e.flags = static_cast<std::uint16_t>(le(zip, at + 8, 2));
    e.method = static_cast<std::uint16_t>(le(zip, at + 10, 2));
    e.time = static_cast<std::uint16_t>(le(zip, at + 12, 2));
    e.date = static_cast<std::uint16_t>(le(zip, at + 14, 2));
    e.compressed = le(zip, at + 20, 4);
    e.size = le(zip, at + 24, 4);
    const auto name_len = static_cast<std::size_t>(le(zip, at + 28, 2));
    const auto extra_len = static_cast<std::size_t>(le(zip, at + 30, 2));
    const auto comment_len = static_cast<std::size_t>(le(zip, at + 32, 2));
    e.external = static_cast<std::uint32_t>(le(zip, at + 38, 4));
    e.name = zip.substr(at + 46, name_len);
    const std::size_t extra = at + 46 + name_len;
    if (extra_len > 0 && le(zip, extra, 2) == 0x0001) {
      e.zip64_extra = true;
      if (e.size == 0xFFFFFFFFu) {
        e.size = le(zip, extra + 4, 8);
        e.compressed = le(zip, extra + 12, 8);
      }
    }
    info.entries.push_back(e);
    at = extra + extra_len + comment_len;
  }
  return info;
}

// A small build with what games ship: compressible text, already-compressed
// data, an empty file, a nested folder, a non-ASCII name and the executable.
void make_build(const Path& root) {
  write_file(root.join("Game.exe"), "MZ" + noise(5000, 1));
  make_executable(root.join("Game.exe"));
  write_file(root.join("levels/one.txt"), lines_of_text(2000));
  write_file(root.join("levels/music.ogg"), noise(200000, 2));
  write_file(root.join("levels/deep/map\xC3\xA9.dat"), "x");
  write_file(root.join("empty.cfg"), "");
  write_file(root.join("b.txt"), "after the folder b");
  write_file(root.join("b/c.txt"), "inside the folder b");
}

// The files of make_build in the order the marker lists them.
const std::vector<std::string> kBuildOrder = {
    ".brackmoss-install",          "Game.exe",         "b/c.txt",       "b.txt", "empty.cfg",
    "levels/deep/map\xC3\xA9.dat", "levels/music.ogg", "levels/one.txt"};

// The format 2 marker of `files` below `build`, each line written out here.
std::string marker_of(const Path& build, const std::vector<std::string>& files) {
  std::string text = "brackmoss-install 2\n";
  for (const std::string& f : files) {
    if (f == kInstallMarkerName) {
      text += "-\t-\t.brackmoss-install\n";
      continue;
    }
    const std::string bytes = read_file(build.join(f));
    text +=
        std::to_string(bytes.size()) + "\t" + lower_hex(sha256_of(bytes).value()) + "\t" + f + "\n";
  }
  return text;
}

std::string names(const std::vector<std::pair<std::string, std::string>>& tree) {
  std::string out;
  for (const auto& [name, content] : tree)
    out += name + " (" + std::to_string(content.size()) + ") ";
  return out;
}

class PackTest : public ::testing::Test {
 protected:
  PackOptions options(int level = kDefaultLevel) {
    PackOptions o;
    o.build_dir = build_;
    o.archive = tmp_ / "update.zip";
    o.exe = "Game.exe";
    o.level = level;
    return o;
  }
  std::string pack_ok(const PackOptions& o) {
    Result<std::uint64_t> packed = pack_build(real_os(), o);
    EXPECT_TRUE(packed.ok()) << (packed.ok() ? "" : packed.error());
    std::string zip = read_file(o.archive);
    if (packed.ok()) {
      EXPECT_EQ(packed.value(), zip.size());
    }
    return zip;
  }
  // unzip's own test, then an extraction compared file by file with the build.
  void expect_reads_back(const Path& archive, std::string marker = {}) {
    if (marker.empty()) marker = marker_of(build_, kBuildOrder);
    Shell t = run("unzip -t " + quoted(archive));
    EXPECT_EQ(t.rc, 0) << t.output;
    EXPECT_NE(t.output.find("No errors detected"), std::string::npos) << t.output;
    const Path out = tmp_ / ("out" + std::to_string(++extractions_));
    Shell x = run("unzip -q " + quoted(archive) + " -d " + quoted(out));
    ASSERT_EQ(x.rc, 0) << x.output;
    auto expected = tree_contents(build_);
    expected.emplace_back(kInstallMarkerName, marker);
    std::sort(expected.begin(), expected.end());
    const auto got = tree_contents(out.join(kTopFolder));
    EXPECT_TRUE(got == expected) << "extracted: " << names(got)
                                 << "\nexpected:  " << names(expected);
    if (!got.empty() && got.front().first == kInstallMarkerName) {
      EXPECT_EQ(got.front().second, marker);
    }
    EXPECT_EQ(tree_contents(out).size(), expected.size()) << "nothing outside the top folder";
  }

  TempDir tmp_;
  Path build_ = tmp_ / "build";
  int extractions_ = 0;
};

// --------------------------------------------------------------- archives

TEST_F(PackTest, ArchiveReadsBackWithEveryFileAndTheMarker) {
  make_build(build_);
  const PackOptions o = options();
  const std::string zip = pack_ok(o);
  expect_reads_back(o.archive);
  EXPECT_EQ(read_file(tmp_ / "out1/Brackmoss/.brackmoss-install"), marker_of(build_, kBuildOrder));

  // unzip restores the recorded mode, as the POSIX updater does.
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "out1/Brackmoss/Game.exe").text().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((tmp_ / "out1/Brackmoss/b.txt").text().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(test::file_exists(Path(o.archive.text() + ".partial")));
}

// The entries' metadata must be the fixed values that make archives
// reproducible and keep the executable bit, and each entry must take the
// smaller of stored and deflated.
TEST_F(PackTest, EntriesCarryFixedMetadataAndTheSmallerMethod) {
  make_build(build_);
  const CdInfo cd = read_central_directory(pack_ok(options()));
  std::vector<std::string> names;
  for (const CdEntry& e : cd.entries) {
    SCOPED_TRACE(e.name);
    names.push_back(e.name);
    EXPECT_EQ(e.made_by >> 8, 3) << "made by Unix";
    EXPECT_EQ(e.flags, 0x0800) << "UTF-8 names, nothing else";
    EXPECT_EQ(e.time, 0);
    EXPECT_EQ(e.date, 0x0021) << "1980-01-01";
    EXPECT_EQ(e.external >> 16, e.name == "Brackmoss/Game.exe" ? 0100755u : 0100644u);
    if (e.name == "Brackmoss/levels/music.ogg" || e.name == "Brackmoss/empty.cfg" ||
        e.name == "Brackmoss/levels/deep/map\xC3\xA9.dat") {
      EXPECT_EQ(e.method, 0) << "does not shrink: stored";
      EXPECT_EQ(e.compressed, e.size);
    } else if (e.name == "Brackmoss/levels/one.txt") {
      EXPECT_EQ(e.method, 8);
      EXPECT_LT(e.compressed * 10, e.size);
    }
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"Brackmoss/.brackmoss-install", "Brackmoss/Game.exe",
                                      "Brackmoss/b/c.txt", "Brackmoss/b.txt", "Brackmoss/empty.cfg",
                                      "Brackmoss/levels/deep/map\xC3\xA9.dat",
                                      "Brackmoss/levels/music.ogg", "Brackmoss/levels/one.txt"}));
  EXPECT_FALSE(cd.zip64_end);
}

// The same build packed from another copy (other times, other permission
// bits apart from execute) gives the same bytes.
TEST_F(PackTest, SameBuildGivesSameBytes) {
  make_build(build_);
  const std::string first = pack_ok(options());
  const Path copy = tmp_ / "copy";
  ASSERT_EQ(run("cp -r " + quoted(build_) + " " + quoted(copy)).rc, 0);
  ASSERT_EQ(run("find " + quoted(copy) + " -exec touch -d 2001-02-03 {} +").rc, 0);
  ASSERT_EQ(::chmod((copy.join("b.txt")).text().c_str(), 0600), 0);
  ASSERT_EQ(::chmod((copy.join("Game.exe")).text().c_str(), 0700), 0);
  PackOptions o = options();
  o.build_dir = copy;
  o.archive = tmp_ / "again.zip";
  EXPECT_EQ(pack_ok(o), first);
}

// An incompressible file packed last is rewritten stored over its deflated
// try; the archive must end right after its end record, not in that leftover.
TEST_F(PackTest, StoredRewriteAtTheEndLeavesNoTail) {
  write_file(build_.join("Game.exe"), "MZ");
  write_file(build_.join("zz.pak"), noise(3u << 20, 3));
  const PackOptions o = options();
  const std::string zip = pack_ok(o);
  const CdInfo cd = read_central_directory(zip);
  ASSERT_EQ(cd.entries.size(), 3u);
  EXPECT_EQ(cd.entries[2].method, 0);
  expect_reads_back(o.archive, marker_of(build_, {".brackmoss-install", "Game.exe", "zz.pak"}));
}

TEST_F(PackTest, LevelZeroStoresEverything) {
  make_build(build_);
  const PackOptions o = options(/*level=*/0);
  for (const CdEntry& e : read_central_directory(pack_ok(o)).entries) {
    EXPECT_EQ(e.method, 0) << e.name;
  }
  expect_reads_back(o.archive);
}

// Lowered limits stand in for 4 GiB files, offsets and 65535 entries: the
// ZIP64 fields must be written where needed and read back by unzip.
TEST_F(PackTest, Zip64WhenSizesOffsetsOrCountsNeedIt) {
  make_build(build_);
  const struct {
    const char* what;
    ZipLimits limits;
  } kCases[] = {
      {"sizes and offsets", ZipLimits{/*max_field32=*/1000, /*max_field16=*/0xFFFE}},
      {"entry count", ZipLimits{/*max_field32=*/0xFFFFFFFEu, /*max_field16=*/3}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    PackOptions o = options();
    o.limits = c.limits;
    o.archive = tmp_ / (std::string(c.what) + ".zip");
    const CdInfo cd = read_central_directory(pack_ok(o));
    EXPECT_TRUE(cd.zip64_end);
    ASSERT_EQ(cd.entries.size(), 8u);
    for (const CdEntry& e : cd.entries) {
      if (e.size > c.limits.max_field32) {
        EXPECT_TRUE(e.zip64_extra) << e.name;
      }
      if (c.limits.max_field32 > 1000) {
        EXPECT_FALSE(e.zip64_extra) << e.name;
      }
    }
    expect_reads_back(o.archive);
  }
}

// What the updater itself reads from a packed archive, ZIP64 forced or not:
// every entry byte for byte, with the CRC-32 checked, and the executable bit.
TEST_F(PackTest, UpdaterReaderReadsEveryEntryBack) {
  make_build(build_);
  for (const bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64 ? "zip64" : "classic");
    PackOptions o = options();
    if (zip64) o.limits = ZipLimits{/*max_field32=*/1000, /*max_field16=*/3};
    o.archive = tmp_ / (zip64 ? "zip64.zip" : "classic.zip");
    (void)pack_ok(o);
    Result<std::unique_ptr<File>> file = real_os().open_read(o.archive);
    ASSERT_TRUE(file.ok());
    Result<ZipReader> zip = ZipReader::open(*file.value());
    ASSERT_TRUE(zip.ok()) << zip.error();
    std::vector<std::pair<std::string, std::string>> got;
    for (std::size_t i = 0; i < zip.value().size(); ++i) {
      Result<ZipEntryReader> entry = zip.value().entry(i);
      ASSERT_TRUE(entry.ok()) << entry.error();
      std::string data;
      char buf[8192];
      for (;;) {
        Result<std::size_t> n = entry.value().read(buf, sizeof buf);
        ASSERT_TRUE(n.ok()) << entry.value().entry().name << ": " << n.error();
        if (n.value() == 0) break;
        data.append(buf, n.value());
      }
      const ZipEntry& info = entry.value().entry();
      const std::string prefix = std::string(kTopFolder) + "/";
      ASSERT_EQ(info.name.rfind(prefix, 0), 0u) << info.name;
      const std::string relative = info.name.substr(prefix.size());
      EXPECT_EQ(info.unix_mode, relative == "Game.exe" ? 0755u : 0644u) << relative;
      got.emplace_back(relative, data);
    }
    auto expected = tree_contents(build_);
    expected.emplace_back(kInstallMarkerName, marker_of(build_, kBuildOrder));
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(got == expected) << "read: " << names(got) << "\nexpected: " << names(expected);
  }
}

// --------------------------------------------------------------- refusals

// Every kind of build the updater could not install faithfully is refused,
// all offenders listed, and nothing is written.
TEST_F(PackTest, UnfaithfulBuildIsRefusedBeforeWriting) {
  make_build(build_);
  write_file(build_.join("Levels/two.txt"), "differs from levels only in case");
  write_file(build_.join("a:b.txt"), "");
  write_file(build_.join("aux.dat"), "");
  write_file(build_.join("notes."), "");
  write_file(build_.join("sub/COM1"), "");
  write_file(build_.join("#readme"), "");
  write_file(build_.join(".Brackmoss-Install"), "");
  ASSERT_EQ(::symlink("Game.exe", (build_.join("launcher")).text().c_str()), 0);
  ASSERT_EQ(::mkfifo((build_.join("pipe")).text().c_str(), 0644), 0);
  PackOptions o = options();
  o.exe = "Missing.exe";
  Result<std::uint64_t> packed = pack_build(real_os(), o);
  ASSERT_FALSE(packed.ok());
  EXPECT_EQ(packed.error(), "build " + build_.text() +
                                " cannot be installed faithfully; refusing:\n"
                                "  symbolic link: launcher\n"
                                "  not a regular file: pipe\n"
                                "  name ends in a dot or a space: notes.\n"
                                "  name holds a character Windows forbids: a:b.txt\n"
                                "  reserved device name: aux.dat\n"
                                "  reserved device name: sub/COM1\n"
                                "  names differ only in letter case: .Brackmoss-Install, "
                                ".brackmoss-install\n"
                                "  names differ only in letter case: Levels, levels\n"
                                "  name the install marker cannot list: #readme\n"
                                "  executable missing at the build's top level: Missing.exe; did "
                                "you mean Game.exe?");
  EXPECT_FALSE(test::file_exists(o.archive));
  EXPECT_FALSE(test::file_exists(Path(o.archive.text() + ".partial")));
}

// Each check on its own, so one cannot hide behind another.
TEST_F(PackTest, EachRefusalOnItsOwn) {
  const struct {
    const char* file;
    const char* line;
  } kCases[] = {
      {"a|b", "name holds a character Windows forbids: a|b"},
      {"q?", "name holds a character Windows forbids: q?"},
      {"tab\there", "name holds a character Windows forbids: tab\there"},
      {"back\\slash", "name holds a character Windows forbids: back\\slash"},
      {"dir /x", "name ends in a dot or a space: dir "},
      {"con", "reserved device name: con"},
      {"Lpt9.log.txt", "reserved device name: Lpt9.log.txt"},
      {"nul .txt", "reserved device name: nul .txt"},
      {"COM\xC2\xB9", "reserved device name: COM\xC2\xB9"},
      {"bad\xFF.txt", "name is not valid UTF-8: bad\xEF\xBF\xBD.txt"},
      {"\xC2\xA0lead", "name the install marker cannot list: \xC2\xA0lead"},
      {".brackmoss-install", "build already holds the install marker: .brackmoss-install"},
      // The updater's own names, which it refuses to install.
      {".Brackmoss-Lock", "name the updater keeps for itself: .Brackmoss-Lock"},
      {".brackmoss-update", "name the updater keeps for itself: .brackmoss-update"},
      {".brackmoss-update.new", "name the updater keeps for itself: .brackmoss-update.new"},
      {".brackmoss-set-aside-1/a.txt", "name the updater keeps for itself: .brackmoss-set-aside-1"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    const Path build = tmp_ / ("one" + std::to_string(++n));
    write_file(build.join("Game.exe"), "MZ");
    // Created with the real name bytes; a "\" would be a separator to write_file.
    const std::string name = c.file;
    const std::size_t slash = name.find('/');
    if (slash != std::string::npos) {
      ASSERT_EQ(::mkdir((build.text() + "/" + name.substr(0, slash)).c_str(), 0755), 0);
    }
    FILE* f = std::fopen((build.text() + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    PackOptions o = options();
    o.build_dir = build;
    Result<std::uint64_t> packed = pack_build(real_os(), o);
    ASSERT_FALSE(packed.ok());
    EXPECT_EQ(packed.error(),
              "build " + build.text() + " cannot be installed faithfully; refusing:\n  " + c.line);
    EXPECT_FALSE(test::file_exists(o.archive));
  }
}

// --------------------------------------------------------------- failures

// A file that cannot be read half-way through leaves no archive behind, not
// even the partial one.
TEST_F(PackTest, FailureMidwayLeavesNoArchive) {
  make_build(build_);
  test::FaultyPlatform os(real_os());
  os.fail_nth(test::Op::kOpenRead, /*nth=*/3, /*code=*/EACCES);
  PackOptions o = options();
  o.jobs = 1;  // the third open is b.txt's only when one thread opens them in turn
  Result<std::uint64_t> packed = pack_build(os, o);
  ASSERT_FALSE(packed.ok());
  EXPECT_EQ(packed.error(), "open " + (build_.join("b.txt")).text() + ": " + os_error_text(EACCES));
  EXPECT_FALSE(test::file_exists(o.archive));
  EXPECT_FALSE(test::file_exists(Path(o.archive.text() + ".partial")));
}

// A failed pack must not replace an archive that is already there.
TEST_F(PackTest, FailedPackKeepsThePreviousArchive) {
  make_build(build_);
  const PackOptions o = options();
  write_file(o.archive, "previous release");
  test::FaultyPlatform os(real_os());
  os.fail_nth(test::Op::kOpenRead, /*nth=*/1, /*code=*/EIO);
  ASSERT_FALSE(pack_build(os, o).ok());
  EXPECT_EQ(read_file(o.archive), "previous release");
}

test::Captured publish(const std::vector<std::string>& args) {
  return test::run_captured(BM_PUBLISH_EXE, args);
}

// Off a terminal the command prints no progress, one summary line on stderr
// (nothing with --quiet), and on failure only the error.
// A file rewritten at the same size between the read that gives the marker
// its digest and the one that packs it: the archive would ship bytes its
// marker does not name, so the pack fails, whether the entry is deflated or
// stored.
TEST_F(PackTest, FileRewrittenAtTheSameSizeWhilePackingFailsThePack) {
  for (const char* file : {"levels/one.txt", "levels/music.ogg"}) {
    SCOPED_TRACE(file);
    make_build(build_);
    const PackOptions o = options();
    const Path target = build_.join(file);
    const std::string first = read_file(target);
    test::FaultyPlatform os(real_os());
    int opens = 0;
    os.set_hook([&](test::Op op, const Path& p, int) -> std::optional<Error> {
      if (op == test::Op::kOpenRead && p.text() == target.text() && ++opens == 2) {
        std::string other = first;
        other[other.size() / 2] = static_cast<char>(other[other.size() / 2] ^ 1);
        write_file(target, other);
      }
      return std::nullopt;
    });
    Result<std::uint64_t> packed = pack_build(os, o);
    ASSERT_EQ(opens, 2);
    ASSERT_FALSE(packed.ok());
    EXPECT_EQ(packed.error(),
              std::string("add ") + file + ": Brackmoss/" + file + " changed while packing");
    EXPECT_FALSE(test::file_exists(o.archive));
  }
}

TEST_F(PackTest, CommandSummaryOffATerminal) {
  make_build(build_);
  const Path archive = tmp_ / "cli.zip";
  test::Captured r =
      publish({"pack", build_.text(), "-o", archive.text(), "--exe", "Game.exe", "--level", "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string size = std::to_string(read_file(archive).size());
  // 8 files, the marker included.
  EXPECT_TRUE(::testing::internal::RE::FullMatch(
      r.err, ::testing::internal::RE("packed " + archive.text() +
                                     ": 8 files, [0-9.]+ KiB in, [0-9.]+ KiB out, "
                                     "[0-9]+\\.[0-9] s\n")))
      << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << "no progress line off a terminal";
  expect_reads_back(archive);

  r = publish({"pack", "-q", build_.text(), "-o", archive.text(), "--exe", "Game.exe"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out + r.err, "");

  r = publish({"pack", build_.text(), "-o", archive.text(), "--exe", "game.exe"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "brackmoss-publish pack: build " + build_.text() +
                       " cannot be installed faithfully; refusing:\n"
                       "  executable missing at the build's top level: game.exe; did you mean "
                       "Game.exe?\n");
}

// On a terminal (script(1) gives the command one) a progress line with
// files, bytes and rate comes before the summary; --quiet drops both.
TEST_F(PackTest, ProgressLineOnlyOnATerminal) {
  make_build(build_);
  const Path archive = tmp_ / "tty.zip";
  const std::string command = std::string("'") + BM_PUBLISH_EXE + "' pack " + quoted(build_) +
                              " -o " + quoted(archive) + " --exe Game.exe";
  test::Captured r = test::run_captured("/usr/bin/script", {"-qec", command, "/dev/null"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(::testing::internal::RE::PartialMatch(
      r.out, ::testing::internal::RE("\r  packing: 8/8 files, [0-9.]+ KiB of [0-9.]+ KiB, "
                                     "[0-9.]+ [KMG]?i?B/s")))
      << r.out;
  EXPECT_NE(r.out.find("packed " + archive.text() + ": 8 files, "), std::string::npos) << r.out;

  r = test::run_captured("/usr/bin/script", {"-qec", command + " --quiet", "/dev/null"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
}

// --exclude leaves files and whole folders out, by name anywhere or by path
// below the build; what it leaves out is not checked either.
TEST_F(PackTest, ExcludeLeavesOutNamesAndPaths) {
  make_build(build_);
  write_file(build_.join("Game.pdb"), "symbols");
  write_file(build_.join("levels/deep/cache.pdb"), "symbols");
  write_file(build_.join("logs/run.log"), "log");
  write_file(build_.join("levels/logs/keep.txt"), "not the top-level logs");
  write_file(build_.join("CON.txt"), "a name Windows refuses");
  const struct {
    std::vector<std::string> patterns;
    std::vector<std::string> gone;
  } kCases[] = {
      {{"*.pdb", "logs", "CON.txt"},
       {"Game.pdb", "levels/deep/cache.pdb", "logs/run.log", "levels/logs/keep.txt", "CON.txt"}},
      {{"/logs/", "CON.*", "levels/*/*.pdb"}, {"logs/run.log", "CON.txt", "levels/deep/cache.pdb"}},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.patterns[0]);
    const Path archive = tmp_ / ("excluded" + std::to_string(++n) + ".zip");
    std::vector<std::string> args = {"pack",  build_.text(), "-o", archive.text(),
                                     "--exe", "Game.exe",    "-q"};
    for (const std::string& p : c.patterns) {
      args.push_back(n == 1 ? "--exclude" : "--exclude=" + p);
      if (n == 1) args.push_back(p);
    }
    const test::Captured r = publish(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const Shell list = run("unzip -Z1 " + quoted(archive));
    std::vector<std::string> all = {"Game.pdb", "levels/deep/cache.pdb", "logs/run.log",
                                    "levels/logs/keep.txt", "CON.txt"};
    for (const std::string& f : all) {
      const bool gone = std::find(c.gone.begin(), c.gone.end(), f) != c.gone.end();
      EXPECT_EQ(list.output.find("Brackmoss/" + f + "\n") == std::string::npos, gone) << f;
    }
  }
}

// Packing into the build itself (run inside the build folder, say) never
// packs the archive: not the earlier one, not the one being written.
TEST_F(PackTest, OwnOutputIsNeverPacked) {
  make_build(build_);
  write_file(build_.join("update.zip"), "last week's archive");
  write_file(build_.join("update.zip.partial"), "a crashed run's leftover");
  const test::Captured r = test::run_captured(
      BM_PUBLISH_EXE, {"pack", ".", "-o", "update.zip", "--exe", "Game.exe", "-q"},
      test::in_directory(build_.text()));
  ASSERT_EQ(r.code, 0) << r.err;
  const Shell marker =
      run("unzip -p " + quoted(build_.join("update.zip")) + " Brackmoss/.brackmoss-install");
  EXPECT_EQ(marker.output, marker_of(build_, kBuildOrder));
}

// --------------------------------------------------------------- threads

// A build whose large files are packed in pieces: compressible text longer
// than several pieces, noise longer than several pieces (stored again whole),
// and a file of exactly one piece beside the small ones.
void make_large_build(const Path& root) {
  make_build(root);
  write_file(root.join("data/text.dat"), lines_of_text(150000));
  write_file(root.join("data/noise.pak"), noise((3u << 20) + 777, 9));
  write_file(root.join("data/piece.bin"), std::string(1u << 20, 'p'));
}

std::vector<std::string> large_build_order() {
  std::vector<std::string> order = kBuildOrder;
  order.insert(order.begin() + 4, {"data/noise.pak", "data/piece.bin", "data/text.dat"});
  return order;
}

// The same build gives the same bytes on any number of threads and run
// after run, and every entry reads back: unzip's check, and the updater's
// own reader with each entry's CRC-32.
TEST_F(PackTest, SameBytesOnAnyNumberOfThreads) {
  make_large_build(build_);
  ASSERT_GT(read_file(build_.join("data/text.dat")).size(), 4u << 20);
  std::string first;
  int n = 0;
  for (const unsigned jobs : {1u, 8u, 2u, 8u, 3u}) {
    SCOPED_TRACE(jobs);
    PackOptions o = options();
    o.jobs = jobs;
    o.archive = tmp_ / ("threads" + std::to_string(++n) + ".zip");
    const std::string zip = pack_ok(o);
    if (first.empty()) {
      first = zip;
      expect_reads_back(o.archive, marker_of(build_, large_build_order()));
    } else {
      EXPECT_TRUE(zip == first) << "differs from one thread's";
    }
  }
  Result<std::unique_ptr<File>> file = real_os().open_read(tmp_ / "threads1.zip");
  ASSERT_TRUE(file.ok());
  Result<ZipReader> zip = ZipReader::open(*file.value());
  ASSERT_TRUE(zip.ok()) << zip.error();
  for (std::size_t i = 0; i < zip.value().size(); ++i) {
    Result<ZipEntryReader> entry = zip.value().entry(i);
    ASSERT_TRUE(entry.ok()) << entry.error();
    const std::string name = entry.value().entry().name;
    std::string data;
    char buf[65536];
    for (;;) {
      Result<std::size_t> n_read = entry.value().read(buf, sizeof buf);
      ASSERT_TRUE(n_read.ok()) << name << ": " << n_read.error();
      if (n_read.value() == 0) break;
      data.append(buf, n_read.value());
    }
    const std::string relative = name.substr(std::string(kTopFolder).size() + 1);
    if (relative != kInstallMarkerName) {
      EXPECT_TRUE(data == read_file(build_.join(relative))) << name;
    }
  }
  const CdInfo cd = read_central_directory(first);
  for (const CdEntry& e : cd.entries) {
    if (e.name == "Brackmoss/data/noise.pak") {
      EXPECT_EQ(e.method, 0) << "noise is stored";
    }
    if (e.name == "Brackmoss/data/text.dat") {
      EXPECT_EQ(e.method, 8);
    }
  }
}

// A piece of a large file is deflated with the 32 KiB before it as its
// dictionary, so splitting costs next to nothing: a file repeating one
// 20 KiB block packs to what one deflate stream of it takes, where pieces
// started afresh would each add another block's worth.
TEST_F(PackTest, PiecesMatchAcrossTheirBoundaries) {
  write_file(build_.join("Game.exe"), "MZ");
  const std::string block = noise(20000, 4);
  std::string repeated;
  while (repeated.size() < (4u << 20)) repeated += block;
  write_file(build_.join("repeat.dat"), repeated);
  PackOptions o = options();
  o.jobs = 4;
  const CdInfo cd = read_central_directory(pack_ok(o));
  ASSERT_EQ(cd.entries.size(), 3u);
  const CdEntry& e = cd.entries[2];
  ASSERT_EQ(e.name, "Brackmoss/repeat.dat");
  EXPECT_EQ(e.method, 8);
  std::vector<unsigned char> whole(compressBound(static_cast<uLong>(repeated.size())));
  z_stream zs{};
  ASSERT_EQ(deflateInit2(&zs, kDefaultLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(repeated.data());
  zs.avail_in = static_cast<uInt>(repeated.size());
  zs.next_out = whole.data();
  zs.avail_out = static_cast<uInt>(whole.size());
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  const std::uint64_t one_stream = zs.total_out;
  deflateEnd(&zs);
  EXPECT_LT(e.compressed, one_stream + 1000) << "one stream: " << one_stream;
  expect_reads_back(o.archive, marker_of(build_, {".brackmoss-install", "Game.exe", "repeat.dat"}));
}

// A large file whose first pieces do not shrink but later ones do: it is
// written as it is at first, then deflated whole after all, the same bytes
// on any number of threads; and a file changed before its first pieces are
// read again fails the pack, never packing other bytes than were hashed.
TEST_F(PackTest, FileThatShrinksOnlyLaterIsDeflatedWhole) {
  write_file(build_.join("Game.exe"), "MZ");
  const Path mixed = build_.join("mixed.pak");
  const std::string data = noise((5u << 19) + 123, 8) + lines_of_text(40000);
  write_file(mixed, data);
  const std::vector<std::string> order = {".brackmoss-install", "Game.exe", "mixed.pak"};
  std::string first;
  for (const unsigned jobs : {1u, 8u}) {
    SCOPED_TRACE(jobs);
    PackOptions o = options();
    o.jobs = jobs;
    o.archive = tmp_ / ("mixed" + std::to_string(jobs) + ".zip");
    const std::string zip = pack_ok(o);
    const CdInfo cd = read_central_directory(zip);
    ASSERT_EQ(cd.entries.size(), 3u);
    EXPECT_EQ(cd.entries[2].method, 8);
    EXPECT_LT(cd.entries[2].compressed, (5u << 19) + data.size() / 4);
    expect_reads_back(o.archive, marker_of(build_, order));
    if (first.empty()) first = zip;
    EXPECT_TRUE(zip == first);
  }

  // One thread: the hash, the first three pieces (the third shrinks), then
  // the first piece read again.
  test::FaultyPlatform os(real_os());
  int opens = 0;
  os.set_hook([&](test::Op op, const Path& p, int) -> std::optional<Error> {
    if (op == test::Op::kOpenRead && p.text() == mixed.text() && ++opens == 5) {
      std::string other = data;
      other[10] = static_cast<char>(other[10] ^ 1);
      write_file(mixed, other);
    }
    return std::nullopt;
  });
  PackOptions o = options();
  o.jobs = 1;
  Result<std::uint64_t> packed = pack_build(os, o);
  ASSERT_FALSE(packed.ok());
  EXPECT_EQ(packed.error(), "add mixed.pak: Brackmoss/mixed.pak changed while packing");
  EXPECT_EQ(opens, 5);
  EXPECT_FALSE(test::file_exists(o.archive));
}

// The install marker of a large build spans several pieces too, taken
// from memory: it reads back whole, on one thread and on several.
TEST_F(PackTest, MarkerLargerThanAPieceReadsBack) {
  write_file(build_.join("Game.exe"), "MZ");
  std::vector<std::string> order = {".brackmoss-install", "Game.exe"};
  const std::string long_name(180, 'n');
  for (int i = 0; i < 6000; ++i) {
    const std::string relative =
        "d" + std::to_string(i % 10) + "/" + long_name + std::to_string(100000 + i) + ".cfg";
    write_file(build_.join(relative), std::to_string(i));
    order.push_back(relative);
  }
  std::sort(order.begin() + 2, order.end());
  const std::string marker = marker_of(build_, order);
  ASSERT_GT(marker.size(), 1u << 20);
  std::string first;
  for (const unsigned jobs : {1u, 6u}) {
    SCOPED_TRACE(jobs);
    PackOptions o = options();
    o.jobs = jobs;
    o.archive = tmp_ / ("marker" + std::to_string(jobs) + ".zip");
    const std::string zip = pack_ok(o);
    const Shell extracted = run("unzip -p " + quoted(o.archive) + " Brackmoss/.brackmoss-install");
    EXPECT_EQ(extracted.rc, 0);
    EXPECT_TRUE(extracted.output == marker) << "marker of " << extracted.output.size() << " bytes";
    if (first.empty()) first = zip;
    EXPECT_TRUE(zip == first);
  }
}

// A file that cannot be opened, whether as it is hashed or as a piece of it
// is packed, fails the pack with that file named, however many threads run,
// and leaves no archive and no partial file behind.
TEST_F(PackTest, UnreadableFileFailsThePackOnAnyThread) {
  make_large_build(build_);
  const Path text = build_.join("data/text.dat");
  const struct {
    const char* label;
    int failing_open;  // of text.dat: 1 while hashing, later while packing
    std::string error;
  } kCases[] = {
      {"hashing", 1, "open " + text.text() + ": " + os_error_text(EACCES)},
      {"first piece", 2, "add data/text.dat: open " + text.text() + ": " + os_error_text(EACCES)},
      {"third piece", 4, "add data/text.dat: open " + text.text() + ": " + os_error_text(EACCES)},
  };
  for (const auto& c : kCases) {
    for (const unsigned jobs : {1u, 8u}) {
      SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(jobs) + " threads");
      test::FaultyPlatform os(real_os());
      int opens = 0;
      os.set_hook([&](test::Op op, const Path& p, int) -> std::optional<Error> {
        if (op != test::Op::kOpenRead || p.text() != text.text()) return std::nullopt;
        if (++opens == c.failing_open) return test::injected_error(EACCES);
        return std::nullopt;
      });
      PackOptions o = options();
      o.jobs = jobs;
      Result<std::uint64_t> packed = pack_build(os, o);
      ASSERT_FALSE(packed.ok());
      EXPECT_EQ(packed.error(), c.error);
      EXPECT_FALSE(test::file_exists(o.archive));
      EXPECT_FALSE(test::file_exists(Path(o.archive.text() + ".partial")));
    }
  }
}

// Counts the bytes read from the build and written to the archive once the
// archive is created; the most read but not yet written is what the pack
// held in memory (the noise packed here does not shrink). The first read of
// one file while packing is slow, so that the other threads run as far
// ahead of the writing as they may.
class HeldBytesPlatform final : public test::FaultyPlatform {
 public:
  HeldBytesPlatform(Platform& base, Path slow) : FaultyPlatform(base), slow_(std::move(slow)) {}
  Result<std::unique_ptr<File>> open_read(const Path& p) override {
    Result<std::unique_ptr<File>> file = FaultyPlatform::open_read(p);
    if (!file.ok() || !writing_) return file;
    return std::unique_ptr<File>(
        std::make_unique<Counted>(std::move(file.value()), *this, true, p.text() == slow_.text()));
  }
  Result<std::unique_ptr<File>> create_file(const Path& p, std::uint32_t mode) override {
    Result<std::unique_ptr<File>> file = FaultyPlatform::create_file(p, mode);
    if (!file.ok()) return file;
    writing_ = true;
    return std::unique_ptr<File>(
        std::make_unique<Counted>(std::move(file.value()), *this, false, false));
  }
  std::uint64_t most_held() const { return most_held_.load(); }
  std::uint64_t read() const { return read_.load(); }

 private:
  class Counted final : public File {
   public:
    Counted(std::unique_ptr<File> file, HeldBytesPlatform& os, bool input, bool slow)
        : file_(std::move(file)), os_(os), input_(input), slow_(slow) {}
    Result<std::size_t> read(void* buffer, std::size_t size) override {
      if (slow_) {
        slow_ = false;
        os_.wait_until_reads_stop();
      }
      Result<std::size_t> n = file_->read(buffer, size);
      if (n.ok() && input_) os_.note(n.value(), 0);
      return n;
    }
    Result<std::size_t> write(const void* data, std::size_t size) override {
      Result<std::size_t> n = file_->write(data, size);
      if (n.ok()) os_.note(0, n.value());
      return n;
    }
    Status seek(std::uint64_t offset) override { return file_->seek(offset); }
    Result<std::uint64_t> size() override { return file_->size(); }

   private:
    std::unique_ptr<File> file_;
    HeldBytesPlatform& os_;
    bool input_;
    bool slow_;
  };
  // Until nothing has been read for a while: a bounded pack soon stops
  // reading ahead, an unbounded one reads everything first.
  void wait_until_reads_stop() {
    std::uint64_t before = ~std::uint64_t{0};
    while (read_.load() != before) {
      before = read_.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }
  void note(std::uint64_t read, std::uint64_t written) {
    const std::uint64_t r = read_ += read;
    const std::uint64_t w = written_ += written;
    const std::uint64_t held = r > w ? r - w : 0;
    std::uint64_t seen = most_held_.load();
    while (held > seen && !most_held_.compare_exchange_weak(seen, held)) {
    }
  }

  Path slow_;
  std::atomic<bool> writing_{false};
  std::atomic<std::uint64_t> read_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> most_held_{0};
};

// A large file is never held whole: what the pack holds is bounded by its
// threads (two pieces of 1 MiB each), not by the file.
TEST_F(PackTest, MemoryIsBoundedByTheThreadsNotTheFiles) {
  write_file(build_.join("Game.exe"), "MZ" + noise(1000, 5));
  const std::uint64_t big = 40u << 20;
  write_file(build_.join("huge.pak"), noise(static_cast<std::size_t>(big), 6));
  HeldBytesPlatform os(real_os(), build_.join("Game.exe"));
  PackOptions o = options(/*level=*/1);
  o.jobs = 4;
  Result<std::uint64_t> packed = pack_build(os, o);
  ASSERT_TRUE(packed.ok()) << packed.error();
  EXPECT_GE(os.read(), big) << "every byte of the file read while packing";
  EXPECT_LT(os.most_held(), std::uint64_t{14} << 20)
      << "8 pieces in flight, the writer's buffer and the reads under way";
}

// The progress line: files and bytes done, the rate and the time left at it.
TEST(PackProgressTest, LineShowsRateAndTimeLeft) {
  const std::uint64_t mib = 1u << 20;
  const struct {
    PackProgress p;
    std::uint64_t ms;
    const char* line;
  } kCases[] = {
      {{true, 0, 10, 0, 8 * mib}, 0, "hashing: 0/10 files, 0 B of 8.0 MiB, 0 B/s"},
      {{true, 3, 10, 2 * mib, 8 * mib},
       1000,
       "hashing: 3/10 files, 2.0 MiB of 8.0 MiB, 2.0 MiB/s, 3 s left"},
      {{false, 40, 900, 100 * mib, 10100 * mib},
       10000,
       "packing: 40/900 files, 100.0 MiB of 9.9 GiB, 10.0 MiB/s, 16 min 40 s left"},
      {{false, 1, 2, mib, 400 * mib},
       20000,
       "packing: 1/2 files, 1.0 MiB of 400.0 MiB, 51.2 KiB/s, 2 h 13 min left"},
      {{false, 2, 2, 400 * mib, 400 * mib},
       4000,
       "packing: 2/2 files, 400.0 MiB of 400.0 MiB, 100.0 MiB/s, 0 s left"},
  };
  for (const auto& c : kCases) EXPECT_EQ(progress_line(c.p, c.ms), c.line);
}

// --jobs: the same archive from one thread as from several, and a count of
// none refused as a usage error.
TEST_F(PackTest, JobsOptionGivesTheSameArchive) {
  make_large_build(build_);
  std::vector<std::string> archives;
  for (const char* jobs : {"1", "8"}) {
    const Path archive = tmp_ / (std::string("jobs") + jobs + ".zip");
    const test::Captured r = publish(
        {"pack", build_.text(), "-o", archive.text(), "--exe", "Game.exe", "-q", "--jobs", jobs});
    ASSERT_EQ(r.code, 0) << r.err;
    archives.push_back(read_file(archive));
  }
  EXPECT_TRUE(archives[0] == archives[1]);
  const test::Captured zero = publish(
      {"pack", build_.text(), "-o", (tmp_ / "z.zip").text(), "--exe", "Game.exe", "-j", "0"});
  EXPECT_EQ(zero.code, 2) << zero.err;
  EXPECT_FALSE(test::file_exists(tmp_ / "z.zip"));
}

}  // namespace
}  // namespace bm::publish
