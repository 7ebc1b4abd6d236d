// Whole updates through the updater executable, started with the eight
// arguments as the game starts it. The package (version 2.0 of a small game
// whose build adds, replaces and drops files) is packed and signed with the
// development key when the tests are built; see make_fixtures.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "driver/run.h"
#include "e2e/fixtures.h"
#include "package/delta2.h"
#include "package/marker_format.h"
#include "package/patch_format.h"
#include "platform/platform.h"
#include "support/faulty_platform.h"
#include "support/process.h"
#include "support/test_util.h"
#include "verify/digest.h"
#include "zip/zip_reader.h"

namespace bm {
namespace {

using Tree = std::map<std::string, std::string>;

constexpr char kExeName[] = "game.exe";
constexpr char kEmDash[] = "\xE2\x80\x94";

using test::fixtures;
using test::read_manifest;

Tree tree_of(const Path& root) {
  Tree tree;
  for (auto& [rel, data] : test::tree_contents(root)) tree.emplace(rel, std::move(data));
  return tree;
}

// Compares file names first and then contents by name, so a failure names the
// file instead of printing megabytes.
void expect_tree(const Path& root, const Tree& expected) {
  const Tree actual = tree_of(root);
  std::vector<std::string> actual_names, expected_names;
  for (const auto& f : actual) actual_names.push_back(f.first);
  for (const auto& f : expected) expected_names.push_back(f.first);
  ASSERT_EQ(actual_names, expected_names) << root.text();
  for (const auto& [rel, data] : expected) {
    EXPECT_TRUE(actual.at(rel) == data)
        << rel << ": " << actual.at(rel).size() << " bytes, " << data.size() << " expected";
  }
}

void copy_tree(const Path& from, const Path& to) {
  for (const auto& [rel, data] : test::tree_contents(from)) {
    const Path target = to.join(rel);
    ASSERT_TRUE(
        test::real_os()
            .create_directories(Path(target.text().substr(0, target.text().find_last_of("/\\"))))
            .ok());
    // A copy keeps the game's execute bit on POSIX.
    Status copied = test::real_os().copy_file(from.join(rel), target);
    ASSERT_TRUE(copied.ok()) << copied.error();
  }
}

// Waits for something another process does, giving up after 30 s.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Version 1.0 installed with a save of the player's beside it (no build lists
// it), and the downloaded 2.0 package.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { use_package("update-2.0"); }

  // The package the next run installs, made at build time: "update-2.0" by
  // the fixture script, "published-2.0" by brackmoss-publish.
  void use_package(const std::string& name) {
    manifest_ = read_manifest(name);
    ASSERT_EQ(manifest_.size(), 4u);
    ASSERT_EQ(manifest_["filename"], name + ".zip");
    package_ = test::read_file(fixtures().join(name + ".zip"));
    archive_ = downloads_ / manifest_["filename"];
    start_over();
  }

  // The package downloaded, the installation left as it is.
  void download(const std::string& name) {
    manifest_ = read_manifest(name);
    ASSERT_EQ(manifest_.size(), 4u);
    package_ = test::read_file(fixtures().join(name + ".zip"));
    archive_ = downloads_ / manifest_["filename"];
    test::write_file(archive_, package_);
  }

  // A fresh 1.0 installation, the package downloaded, an empty tmp_.
  void start_over() {
    for (const Path& dir : {install_.path(), tmp_.path()}) {
      ASSERT_TRUE(test::real_os().remove_tree(dir).ok());
      ASSERT_TRUE(test::real_os().create_directories(dir).ok());
    }
    copy_tree(fixtures().join("v1"), install_.path());
    test::write_file(install_ / "saves/slot1.sav", "level 3, 240 gold");
    test::write_file(archive_, package_);
    exe_ = install_ / kExeName;
  }

  // The eight arguments as the game passes them.
  std::vector<std::string> arguments() {
    return {"4242",      archive_.text(),      manifest_["sha256"],   install_.path().text(),
            exe_.text(), manifest_["version"], manifest_["filename"], manifest_["signature_hex"]};
  }

  // The updater with its log, and its staging directory, in tmp_.
  int run_updater() {
    const std::string tmp = tmp_.path().text();
    Result<int> code = test::run_process(test::updater_exe(), arguments(),
                                         {{"TEMP", tmp}, {"TMP", tmp}, {"TMPDIR", tmp}});
    EXPECT_TRUE(code.ok()) << code.error();
    return code.ok() ? code.value() : -1;
  }

  // The same run inside this process, through `os`, so that a test can make
  // chosen calls fail.
  int run_updater(test::FaultyPlatform& os) {
    std::vector<std::string> argv = arguments();
    argv.insert(argv.begin(), "brackmoss-updater");
    os.set_arguments(argv);
    os.set_env("TEMP", tmp_.path().text());
    os.set_temp_dir(tmp_.path());
    return bm::run_updater(os);
  }

  // Whether the relaunched 2.0 game wrote its note and exited (its exe can be
  // opened for writing again). The game creates the note before writing it,
  // so the text is what counts.
  bool relaunched_game_ran() {
    const Path ran(exe_.text() + ".ran");
    return eventually([&] {
      return test::file_exists(ran) && test::read_file(ran) == "game 2.0 ran\n" &&
             test::real_os().probe_write(exe_).ok();
    });
  }

  // The lines every run logs first: the fields as received.
  std::vector<std::string> argument_lines() {
    return {"[updater start]",
            "  archive:     " + archive_.text(),
            "  sha256:      " + manifest_["sha256"],
            "  install_dir: " + install_.path().text(),
            "  exe_path:    " + exe_.text(),
            "  version:     2.0",
            "  filename:    " + manifest_["filename"]};
  }

  // The whole log of a successful update from the 1.0 installation to 2.0.
  std::vector<std::string> success_log() {
    std::vector<std::string> log = argument_lines();
    log.insert(log.end(),
               {"  signature:   OK", "  sha256:      OK", "{staging}", "  extract:     OK",
                "  waiting for the game to exit...", "  marker:      found (6 files)",
                "  write:       OK (9 files)", "  removed stale: data/intro.pak",
                "  relaunched: " + exe_.text(), "[updater ok]"});
    return log;
  }

  // The log, checked line for line against `expected` (each line ended by a
  // single LF). The staging line carries the updater's process id, which the
  // test cannot know: "{staging}" stands for that line, whose form is checked.
  void expect_log(std::vector<std::string> expected) {
    const std::string text = test::read_file(tmp_ / "brackmoss_updater.log");
    const std::string prefix = "  staging:     " + tmp_.path().join("brackmoss-update-").text();
    for (std::string& line : expected) {
      if (line != "{staging}") continue;
      const std::size_t at = text.find("\n" + prefix);
      ASSERT_NE(at, std::string::npos) << text;
      const std::size_t digits = at + 1 + prefix.size();
      const std::size_t end = text.find('\n', digits);
      const std::string pid = text.substr(digits, end - digits);
      ASSERT_TRUE(!pid.empty() && pid[0] != '0' &&
                  pid.find_first_not_of("0123456789") == std::string::npos)
          << "staging line: " << text.substr(at + 1, end - at - 1);
      line = prefix + pid;
    }
    std::string expected_text;
    for (const std::string& line : expected) expected_text += line + "\n";
    EXPECT_EQ(text, expected_text);
  }

  // What a run leaves in the temporary directory: the log, and no staging
  // directory, not even an empty one.
  void expect_only_the_log_in_tmp() {
    Result<std::vector<DirEntry>> entries = test::real_os().list_directory(tmp_.path());
    ASSERT_TRUE(entries.ok()) << entries.error();
    std::vector<std::string> names;
    for (const DirEntry& e : entries.value()) names.push_back(e.name);
    EXPECT_EQ(names, std::vector<std::string>{"brackmoss_updater.log"});
  }

  std::map<std::string, std::string> manifest_;
  std::string package_;
  test::TempDir install_, tmp_, downloads_;
  Path exe_ = install_ / kExeName;
  Path archive_;
};

// 2.0 replaces, adds and drops files, keeps the player's save, and the new
// game is started.
TEST_F(UpdateTest, SignedUpdateInstallsVersionTwoAndRelaunchesIt) {
  ASSERT_EQ(run_updater(), 0);
  expect_log(success_log());

  // The relaunched game notes which version ran; once it has exited its exe
  // can be opened for writing again.
  const Path ran(exe_.text() + ".ran");
  const std::string ran_text = "game 2.0 ran\n";
  EXPECT_TRUE(eventually([&] {
    return test::file_exists(ran) && test::read_file(ran) == ran_text &&
           test::real_os().probe_write(exe_).ok();
  })) << "the relaunched game did not run";

  Tree expected = tree_of(fixtures().join("v2"));
  expected.emplace("saves/slot1.sav", "level 3, 240 gold");
  expected.emplace(std::string(kExeName) + ".ran", ran_text);
  expect_tree(install_.path(), expected);
  EXPECT_EQ(test::real_os().query(archive_), FileKind::kNone);
  expect_only_the_log_in_tmp();
}

// The studio's own tools make packages the updater installs: the same 2.0
// build was packed, signed and verified by brackmoss-publish at build time.
TEST_F(UpdateTest, PackageFromThePublisherToolsInstalls) {
  EXPECT_EQ(test::read_file(fixtures().join("published-verify.txt")),
            "  signature:   OK\n  sha256:      OK\n  archive:     OK (9 entries)\n"
            "  contents:    OK (the build under Brackmoss/)\n"
            "verify: sound; the updater would accept this package and install it faithfully\n"
            "exit code 0\nkey-info exit code 0\n");
  use_package("published-2.0");
  ASSERT_EQ(run_updater(), 0);
  expect_log(success_log());
  EXPECT_TRUE(relaunched_game_ran());

  // The packer's marker lists every shipped file, itself included, so the
  // next update can drop what that one no longer ships.
  const std::string marker = test::read_file(install_ / ".brackmoss-install");
  MarkerEntries entries = parse_install_marker(marker);
  ASSERT_TRUE(entries.has_value()) << marker;
  Tree expected = tree_of(fixtures().join("published-build"));
  std::vector<std::string> shipped = {".brackmoss-install"};
  for (const auto& [name, content] : expected) shipped.push_back(name);
  std::sort(shipped.begin(), shipped.end());
  std::sort(entries->begin(), entries->end());
  EXPECT_EQ(*entries, shipped);

  expected.emplace(".brackmoss-install", marker);
  expected.emplace("saves/slot1.sav", "level 3, 240 gold");
  expected.emplace(std::string(kExeName) + ".ran", "game 2.0 ran\n");
  expect_tree(install_.path(), expected);
  expect_only_the_log_in_tmp();
}

// The two steps after a successful apply, each failing once: an archive that
// cannot be deleted is only logged, before the relaunch, and the run succeeds;
// a game that cannot be started fails the run, though the installation is
// updated and the archive already gone.
TEST_F(UpdateTest, ArchiveRemovalAndRelaunchFailuresAfterTheApply) {
  constexpr int kDenied = 5;
  const std::string denied = test::injected_error(kDenied).text;
  const struct {
    const char* name;
    std::function<void(test::FaultyPlatform&)> fault;
    int exit_code;
    std::vector<std::string> tail;  // after "  removed stale: data/intro.pak"
    bool archive_kept, relaunched;
  } kCases[] = {
      {"archive removal fails",
       [&](test::FaultyPlatform& os) {
         os.fail_path(test::Op::kDeleteFile, archive_.text(), kDenied);
       },
       0,
       {"  archive remove non-fatal: " + denied, "  relaunched: " + exe_.text(), "[updater ok]"},
       true,
       true},
      {"relaunch fails",
       [](test::FaultyPlatform& os) { os.fail_nth(test::Op::kStartProcess, 1, kDenied); },
       1,
       {"[updater failed] relaunch " + exe_.text() + " failed: " + denied},
       false,
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    start_over();
    test::FaultyPlatform os(test::real_os());
    c.fault(os);
    EXPECT_EQ(run_updater(os), c.exit_code);
    std::vector<std::string> log = success_log();
    log.resize(log.size() - 2);
    log.insert(log.end(), c.tail.begin(), c.tail.end());
    expect_log(log);

    Tree expected = tree_of(fixtures().join("v2"));
    expected.emplace("saves/slot1.sav", "level 3, 240 gold");
    if (c.relaunched) {
      EXPECT_TRUE(relaunched_game_ran());
      expected.emplace(std::string(kExeName) + ".ran", "game 2.0 ran\n");
    }
    expect_tree(install_.path(), expected);
    if (c.archive_kept) {
      EXPECT_EQ(test::read_file(archive_), package_);
    } else {
      EXPECT_EQ(test::real_os().query(archive_), FileKind::kNone);
    }
    expect_only_the_log_in_tmp();
  }
}

// A refused package and a rolled-back update leave the installation exactly as
// it was and keep the archive; the log shows that nothing was relaunched.
TEST_F(UpdateTest, FailedUpdateLeavesTheInstallationAsItWas) {
  const Path last_target = install_ / "readme.txt";  // the last file in apply order
  const std::string not_a_file = last_target.text() + " exists and is not a file";
  std::string tampered = package_;
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x01);
  Result<Sha256Digest> tampered_digest = sha256_of(tampered);
  ASSERT_TRUE(tampered_digest.ok());

  const struct {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> tail;  // after "  signature:   OK"
  } kCases[] = {
      {"a directory where the last file goes",
       [&] {
         ASSERT_TRUE(test::real_os().delete_file(last_target).ok());
         test::write_file(last_target.join("notes.txt"), "kept");
       },
       {"  sha256:      OK", "{staging}", "  extract:     OK", "  waiting for the game to exit...",
        "  marker:      found (6 files)",
        "  write readme.txt FAILED: " + not_a_file + " " + kEmDash + " rolling back",
        "[updater failed] update failed on readme.txt; rolled back: " + not_a_file}},
      {"exe_path outside install_dir",
       [&] { exe_ = (install_ / "bin").join(kExeName); },
       {"  sha256:      OK", "{staging}", "  extract:     OK",
        "[updater failed] exe_path " + ((install_ / "bin").join(kExeName)).text() +
            " is not directly inside install_dir " + install_.path().text() + "; refusing"}},
      {"an altered archive",
       [&] { test::write_file(archive_, tampered); },
       {"[updater failed] sha256 mismatch: expected " + manifest_["sha256"] + " got " +
        lower_hex(tampered_digest.value())}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    start_over();
    c.prepare();
    const Tree before = tree_of(install_.path());
    const std::string archive_before = test::read_file(archive_);

    EXPECT_EQ(run_updater(), 1);
    std::vector<std::string> log = argument_lines();
    log.push_back("  signature:   OK");
    log.insert(log.end(), c.tail.begin(), c.tail.end());
    expect_log(log);
    expect_tree(install_.path(), before);
    EXPECT_EQ(test::read_file(archive_), archive_before);
    expect_only_the_log_in_tmp();
  }
}

// The first bytes of an archive's entry; empty when it has none.
std::string entry_start(const Path& archive, const std::string& name, std::size_t size) {
  Result<std::unique_ptr<File>> file = test::real_os().open_read(archive);
  if (!file.ok()) return "";
  Result<ZipReader> reader = ZipReader::open(*file.value());
  if (!reader.ok()) return "";
  for (std::size_t i = 0; i < reader.value().size(); ++i) {
    if (reader.value().info(i).name != name) continue;
    Result<ZipEntryReader> entry = reader.value().entry(i);
    std::string bytes(size, '\0');
    if (!entry.ok()) return "";
    Result<std::size_t> n = entry.value().read(bytes.data(), size);
    return n.ok() ? bytes.substr(0, n.value()) : "";
  }
  return "";
}

// A player on 1.0 who downloads only the patch ends with exactly the
// installation of one who downloads the full 2.0 package: every file, the
// marker byte for byte, the dropped file gone, the save kept.
TEST_F(UpdateTest, PatchFromThePublisherEqualsTheFullUpdate) {
  const std::string verified = test::read_file(fixtures().join("published-patch-verify.txt"));
  EXPECT_NE(verified.find("\nexit code 0\n"), std::string::npos) << verified;
  std::map<std::string, Tree> ends;
  for (const std::string route : {"published-2.0", "published-patch-2.0"}) {
    SCOPED_TRACE(route);
    start_over();
    download("published-1.0");
    ASSERT_EQ(run_updater(), 0) << test::read_file(tmp_ / "brackmoss_updater.log");
    const Path ran(exe_.text() + ".ran");
    ASSERT_TRUE(eventually([&] {
      return test::file_exists(ran) && test::read_file(ran) == "game 1.0 ran\n" &&
             test::real_os().probe_write(exe_).ok();
    }));
    download(route);
    ASSERT_EQ(run_updater(), 0) << test::read_file(tmp_ / "brackmoss_updater.log");
    const std::vector<std::string> log = test::read_lines(tmp_ / "brackmoss_updater.log");
    const bool patched = std::any_of(log.begin(), log.end(), [](const std::string& line) {
      return line.starts_with("  patch:       base ");
    });
    EXPECT_EQ(patched, route == "published-patch-2.0");
    EXPECT_TRUE(relaunched_game_ran());
    ends[route] = tree_of(install_.path());
  }
  EXPECT_FALSE(ends["published-2.0"].count("data/intro.pak"));
  EXPECT_EQ(ends["published-2.0"].at("saves/slot1.sav"), "level 3, 240 gold");
  expect_tree(install_.path(), ends["published-2.0"]);
  EXPECT_LT(test::read_file(fixtures().join("published-patch-2.0.zip")).size(),
            test::read_file(fixtures().join("published-2.0.zip")).size());
  // The updater under test reads format 4: the patch rebuilds the new marker
  // from the installed one and ships no copy of it; its deltas are of
  // format 4, their streams named by number.
  const Path patch = fixtures().join("published-patch-2.0.zip");
  EXPECT_EQ(entry_start(patch, "Brackmoss-patch/m", 8), kDeltaMagic);
  EXPECT_EQ(entry_start(patch, "Brackmoss-patch/files/.brackmoss-install", 1), "");
  EXPECT_EQ(entry_start(patch, "Brackmoss-patch/d/1", 8), kDelta4Magic);
  // Level 9 shares level 1's change: its delta reads level 1 as rebuilt.
  const std::string description = entry_start(patch, "Brackmoss-patch/patch", 4096);
  EXPECT_NE(description.find("\nrebuild\tdata/level9.pak\tbase\tdata/level9.pak\tnew\tdata/"
                             "level1.pak\n"),
            std::string::npos)
      << description;
}

// A patch refused for a base it was not made for (here the hand-written 1.0
// installation, whose marker is of the first format) changes nothing and
// asks for the full package.
TEST_F(UpdateTest, PatchForAnotherBaseIsRefusedUntouched) {
  download("published-patch-2.0");
  const Tree before = tree_of(install_.path());
  Result<Sha256Digest> installed = sha256_of(test::read_file(install_ / ".brackmoss-install"));
  ASSERT_TRUE(installed.ok());
  EXPECT_EQ(run_updater(), 1);
  const std::vector<std::string> log = test::read_lines(tmp_ / "brackmoss_updater.log");
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.back().starts_with("[updater failed] patch base mismatch: installed build " +
                                     lower_hex(installed.value()) + " is not "))
      << log.back();
  EXPECT_TRUE(log.back().ends_with("; a full package is needed")) << log.back();
  expect_tree(install_.path(), before);
  EXPECT_EQ(test::read_file(archive_), package_);
  expect_only_the_log_in_tmp();
}

}  // namespace
}  // namespace bm
