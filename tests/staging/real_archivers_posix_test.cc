// Archives made by the archivers people actually use, extracted byte-exact.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <map>

#include "staging/extract.h"
#include "support/test_util.h"
#include "zip/cp437.h"

namespace bm::test {
namespace {

using Tree = std::vector<std::pair<std::string, std::string>>;

// The shell's own lookup answers through its exit status, 0 when the tool is found. The name goes
// into the command line unquoted, so pass a plain word.
bool have(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Names with sizes and CRC-32s: a mismatch stays readable.
std::vector<std::string> summary(const Tree& tree) {
  std::vector<std::string> out;
  for (const auto& [name, data] : tree) {
    const auto crc =
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    // The empty file gives "Brackmoss/empty.txt 0 0", as zlib's CRC-32 of no bytes, started from
    // 0, is 0.
    out.push_back(name + " " + std::to_string(data.size()) + " " + std::to_string(crc));
  }
  return out;
}

// SetUp() writes one source tree. Each check() archives it with a given command, extracts and
// compares the result, then deletes the archive and the staging folder, so that one test can run
// several commands over the same paths.
class RealArchiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string text;
    for (int i = 0; i < 30000; ++i) text += "asset line " + std::to_string(i % 97) + "\n";
    files_ = {
        {"Brackmoss/Game.exe", noise(300000, 1)},
        {"Brackmoss/data/pack0.pak", noise(1 << 20, 2)},
        {"Brackmoss/data/levels/level1.txt", text},
        {"Brackmoss/data/levels/deep/er/still.cfg", "x=1\n"},
        {"Brackmoss/empty.txt", ""},
        {"Brackmoss/caf\xC3\xA9/\xC3\xB1.txt", "utf-8 name"},
        {"Brackmoss/run.sh", "#!/bin/sh\necho hi\n"},
    };
    for (const auto& [name, data] : files_) write_file(src().join(name), data);
    // files_ lists files only, so a directory with nothing in it is made separately here and
    // looked for separately in check().
    Status made = real_os().create_directories(src().join("Brackmoss/emptydir"));
    ASSERT_TRUE(made.ok());
    ASSERT_EQ(::chmod(src().join("Brackmoss/run.sh").text().c_str(), 0755), 0);
  }

  Path src() const { return tmp_ / "src"; }
  Path archive() const { return tmp_ / "out.zip"; }
  Path staging() const { return tmp_ / "stg"; }

  // Runs `command` in the source tree, then extracts what it wrote.
  void make_and_extract(const std::string& command) {
    // Starting in src makes the stored names begin with Brackmoss/, like the keys of files_. The
    // parentheses put the redirection around the whole command, while a pipeline's own "> out"
    // inside them still reaches the archive.
    const std::string line = "cd '" + src().text() + "' && (" + command + ") >/dev/null 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
    ASSERT_TRUE(real_os().create_directories(staging()).ok());
    MemoryLog log;
    Status s = extract_archive(real_os(), log.get(), archive(), staging());
    ASSERT_TRUE(s.ok()) << command << ": " << s.error();
  }

  // The source tree with names as an archiver that stores raw bytes without
  // the UTF-8 flag gives them back: decoded as code page 437.
  Tree expected(bool names_as_cp437) const {
    Tree t;
    for (const auto& [name, data] : files_)
      t.emplace_back(names_as_cp437 ? cp437_to_utf8(name) : name, data);
    // Decoding can change the order the map gave: the bytes C3 A9 read as code page 437 become two
    // characters whose UTF-8 starts with E2. check() compares the lists in order.
    std::sort(t.begin(), t.end());
    return t;
  }

  void check(const std::string& command, bool names_as_cp437, bool unix_modes) {
    SCOPED_TRACE(command);
    make_and_extract(command);
    // A failed ASSERT only leaves make_and_extract(), so the stop is repeated here, before looking
    // at a tree that may not be there.
    if (HasFatalFailure()) return;
    EXPECT_EQ(summary(tree_contents(staging())), summary(expected(names_as_cp437)));
    EXPECT_EQ(real_os().query(staging().join("Brackmoss/emptydir")), FileKind::kDirectory);
    struct stat st {};
    ASSERT_EQ(::stat(staging().join("Brackmoss/run.sh").text().c_str(), &st), 0);
    // SetUp() gave run.sh mode 0755, and 0755 & 0100 is 0100, the owner's execute bit. The other
    // mode bits are not compared.
    if (unix_modes) {
      EXPECT_NE(st.st_mode & 0100, 0u) << "run.sh lost its execute bit";
    }
    // zip and 7z add to an archive that already exists, so one left behind would mix into the next
    // command's result.
    ASSERT_TRUE(real_os().remove_tree(staging()).ok());
    ASSERT_TRUE(real_os().delete_file(archive()).ok());
  }

  TempDir tmp_;
  std::map<std::string, std::string> files_;
};

// The names are expected back decoded as code page 437. The commands cover default, stored (-0),
// forced ZIP64 (-fz) and piped output.
TEST_F(RealArchiverTest, InfoZip) {
  if (!have("zip")) GTEST_SKIP() << "zip not installed";
  const std::string out = "'" + archive().text() + "'";
  check("zip -q -r -X " + out + " Brackmoss", true, true);
  check("zip -q -r -0 " + out + " Brackmoss", true, true);
  check("zip -q -r -fz " + out + " Brackmoss", true, true);
  // Written to a pipe: sizes and CRCs follow the data in data descriptors.
  check("zip -q -r - Brackmoss | cat > " + out, true, true);
}

TEST_F(RealArchiverTest, SevenZip) {
  if (!have("7z")) GTEST_SKIP() << "7z not installed";
  const std::string out = "'" + archive().text() + "'";
  check("7z a -tzip -bd " + out + " Brackmoss", false, true);
  check("7z a -tzip -mx0 -bd " + out + " Brackmoss", false, true);
}

TEST_F(RealArchiverTest, Bsdtar) {
  if (!have("bsdtar")) GTEST_SKIP() << "bsdtar not installed";
  const std::string out = "'" + archive().text() + "'";
  check("bsdtar --format zip -cf " + out + " Brackmoss", false, true);
  check("bsdtar --format zip --options zip:compression=store -cf " + out + " Brackmoss", false,
        true);
}

TEST_F(RealArchiverTest, PythonZipfile) {
  if (!have("python3")) GTEST_SKIP() << "python3 not installed";
  // Deflated and stored entries, a ZIP64 entry streamed with a data
  // descriptor, and a name stored in code page 437.
  const std::string script = R"PY(
import os, sys, zipfile
class Cp437Info(zipfile.ZipInfo):
    def _encodeFilenameFlags(self):
        return self.filename.encode('cp437'), self.flag_bits
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for root, dirs, files in os.walk('Brackmoss'):
        for d in dirs:
            z.write(os.path.join(root, d))
        for i, f in enumerate(sorted(files)):
            p = os.path.join(root, f)
            if f == 'pack0.pak':
                with open(p, 'rb') as src, z.open(p, 'w', force_zip64=True) as dst:
                    dst.write(src.read())
            else:
                z.write(p, compress_type=zipfile.ZIP_STORED if i % 2 else zipfile.ZIP_DEFLATED)
    info = Cp437Info('Brackmoss/cp437-caf\u00e9.txt')
    z.writestr(info, b'code page 437')
)PY";
  write_file(tmp_ / "make.py", script);
  // Added after SetUp() has written the tree: there is no such source file, only the entry that
  // the script's writestr() makes. Its accented letter is the single byte 82 in code page 437 and
  // must come back as C3 A9.
  files_["Brackmoss/cp437-caf\xC3\xA9.txt"] = "code page 437";
  check("python3 '" + (tmp_ / "make.py").text() + "' '" + archive().text() + "'", false, true);
}

}  // namespace
}  // namespace bm::test
