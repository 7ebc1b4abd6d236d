// The README's release pipeline is what a studio copies: its blocks run here
// exactly as written, with brackmoss-publish on PATH.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture.h"
#include "support/test_util.h"

namespace bm::publish {
namespace {

// Cuts shell blocks out of the README, runs them in a real shell, and checks the files and
// messages they leave behind. The fixture gives a block its environment and a temporary folder as
// working directory, and the tests first put in that folder what the block expects to find. Blocks
// run within one test share the folder, so their order matters: a later block works beside the
// files of the earlier ones. The rule map test runs nothing and compares the README's table with
// the source tree.
const std::string kSource = BM_SOURCE_DIR;

// The shell block that follows "<!-- tested: {name} -->" in the README.
std::string readme_block(const std::string& name) {
  const std::string readme = test::read_file(Path(kSource + "/README.md"));
  // The marker, its line end and the opening fence must follow each other exactly; a blank line
  // between them makes the block count as missing.
  const std::string mark = "<!-- tested: " + name + " -->\n```sh\n";
  const std::size_t start = readme.find(mark);
  if (start == std::string::npos) return "";
  const std::size_t body = start + mark.size();
  // The block ends at the first closing fence. Without one, find gives npos, the count becomes
  // huge, and substr returns the rest of the README.
  return readme.substr(body, readme.find("```\n", body) - body);
}

class ReadmeTest : public ::testing::Test {
 protected:
  // Puts the directory of the publish binary first on PATH, so a block that calls it by its bare
  // name gets this build and not an installed one. The PATH entry is added after the caller's
  // variables.
  test::Captured run(const std::string& name, std::vector<test::EnvOverride> env = {}) {
    const std::string block = readme_block(name);
    // A missing block is recorded as a failure but does not stop here, since a fatal assertion
    // cannot be used in a function that returns a value; the empty script still runs.
    EXPECT_NE(block, "") << "no block " << name << " in the README";
    const std::string publish = BM_PUBLISH_EXE;
    const char* path = std::getenv("PATH");
    env.emplace_back("PATH",
                     publish.substr(0, publish.rfind('/')) + ":" + (path ? path : "/usr/bin:/bin"));
    test::CaptureInput input = test::stdin_closed(std::move(env));
    input.cwd = dir_.path().text();
    return test::run_shell(block, input);
  }
  // The source path is taken as given, while the target is relative to the temporary folder.
  void copy(const std::string& from, const std::string& to) {
    test::write_file(dir_ / to, test::read_file(Path(from)));
  }

  // GoogleTest builds a new fixture for each test, so no test sees another's files.
  test::TempDir dir_;
};

// The map of where each rule is defined must not rot: every file it names
// exists, and every name it gives after a file stands in that file.
TEST(ReadmeRuleMap, NamesWhatTheSourceHolds) {
  const std::string readme = test::read_file(Path(kSource + "/README.md"));
  const std::size_t start = readme.find("Where each rule is defined");
  ASSERT_NE(start, std::string::npos);
  // The table ends at the first blank line after its separator row. If none follows, end is npos
  // and the loop stops when no backtick is left.
  const std::size_t end = readme.find("\n\n", readme.find("| --- |", start));
  std::size_t rows = 0;
  std::string file;
  std::string text;
  for (std::size_t open = readme.find('`', start); open < end; open = readme.find('`', open + 1)) {
    const std::size_t close = readme.find('`', open + 1);
    const std::string name = readme.substr(open + 1, close - open - 1);
    // Moves on to the closing backtick, so the next search finds an opening one. In "`a/b.h`
    // `Foo`" open goes from 0 to 6, and the next name starts at the backtick at 8.
    open = close;
    // A slash marks a file, which then stays current for the plain names after it. A name that
    // comes before any file is searched for in empty text and fails.
    if (name.find('/') != std::string::npos) {
      file = name;
      ++rows;
      ASSERT_TRUE(test::file_exists(Path(kSource + "/" + file))) << file;
      text = test::read_file(Path(kSource + "/" + file));
    } else {
      EXPECT_NE(text.find(name), std::string::npos) << name << " is not in " << file;
    }
  }
  // Guards against a loop that found little or nothing, which would otherwise pass. It counts
  // mentions of files, so a file named twice counts twice.
  EXPECT_GE(rows, 14u);
}

TEST_F(ReadmeTest, KeygenOnce) {
  test::write_file(dir_ / "passphrase.txt", "a long studio passphrase\n");
  const test::Captured r = run("keygen");
  EXPECT_EQ(r.code, 0) << r.err;
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(test::read_file(dir_ / "studio-private.pem").rfind("-----BEGIN ENCRYPTED", 0), 0u);
  EXPECT_EQ(test::read_file(dir_ / "studio-public.pem").rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
}

// The unattended release with an encrypted key from secret variables, then
// the same archive signed again through the external-signer steps: both give
// one manifest, and the gate passes against the shipped updater.
TEST_F(ReadmeTest, ReleaseAndExternalSigner) {
  // The blocks sign with the development key, so an updater built with another public key could
  // not accept the result.
  if (test::read_file(Path(BM_PUBLIC_KEY_FILE)) !=
      test::read_file(Path(kSource + "/keys/dev-public.pem"))) {
    GTEST_SKIP() << "the updater is built with another key than the development key";
  }
  test::write_file(dir_ / "build/Brackmoss.exe", "MZ the game");
  // Present in the build only to prove that it is left out of the archive listing below.
  test::write_file(dir_ / "build/Brackmoss.pdb", "symbols stay home");
  test::write_file(dir_ / "build/data/level1.pak", test::noise(100000));
  // Where the Windows SDK folder puts the updater; publish reads only the key
  // and the delta formats out of it, so this build's own updater stands in.
  copy(BM_UPDATER_EXE, "sdk/windows/bin/brackmoss-updater.exe");
  copy(kSource + "/keys/dev-public.pem", "studio-public.pem");
  copy(kSource + "/keys/dev-private.pem", "studio-private.pem");
  // openssl prints the encrypted key to its standard output, which is then handed to the block as
  // a variable. The passphrase here must match the one given with it.
  const test::Captured encrypted = test::run_shell(
      "openssl pkey -in '" + kSource + "/keys/dev-private.pem' -aes256 -passout pass:agent-secret");
  ASSERT_EQ(encrypted.code, 0) << encrypted.err;

  const test::Captured release =
      run("release", {{"STUDIO_KEY", encrypted.out}, {"STUDIO_KEY_PASSPHRASE", "agent-secret"}});
  ASSERT_EQ(release.code, 0) << release.out << release.err;
  EXPECT_NE(release.out.find("verify: sound"), std::string::npos) << release.out;
  // Kept in memory so that the manifest found after the external signing can be compared with it
  // byte for byte.
  const std::string manifest = test::read_file(dir_ / "update-2.3.1.zip.manifest");
  EXPECT_EQ(manifest.rfind("version=2.3.1\nfilename=update-2.3.1.zip\nsha256=", 0), 0u);
  const test::Captured listing =
      test::run_shell("unzip -Z1 update-2.3.1.zip", test::in_directory(dir_.path().text()));
  // Comparing the whole listing fixes the order of the entries and rules out any extra one.
  EXPECT_EQ(listing.out,
            "Brackmoss/.brackmoss-install\nBrackmoss/Brackmoss.exe\nBrackmoss/data/level1.pak\n");

  const test::Captured external = run("external-signer");
  ASSERT_EQ(external.code, 0) << external.err;
  EXPECT_EQ(test::read_file(dir_ / "update-2.3.1.zip.manifest"), manifest);
}

// Patches from two earlier releases to the newest, each signed, verified
// against its base, and its base id written for the update feed.
TEST_F(ReadmeTest, PatchesFromTheLastReleases) {
  if (test::read_file(Path(BM_PUBLIC_KEY_FILE)) !=
      test::read_file(Path(kSource + "/keys/dev-public.pem"))) {
    GTEST_SKIP() << "the updater is built with another key than the development key";
  }
  const std::string big = test::noise(2u << 20, 9);
  const struct {
    const char* version;
    std::string exe;
    std::string pak;
  } kReleases[] = {{"2.2.0", "MZ 2.2.0", big.substr(4096)}, {"2.3.0", "MZ 2.3.0", "2.3.0 " + big}};
  // A file that is no package, so the blocks have to cope with one in the releases folder.
  test::write_file(dir_ / "releases/README", "the full package of every release");
  for (const auto& r : kReleases) {
    const Path build = dir_ / (std::string("old-") + r.version);
    test::write_file(build.join("Brackmoss.exe"), r.exe);
    test::write_file(build.join("data/level1.pak"), r.pak);
    const test::Captured packed = test::run_captured(
        BM_PUBLISH_EXE, {"pack", build.text(), "-o",
                         (dir_ / (std::string("releases/update-") + r.version + ".zip")).text(),
                         "--exe", "Brackmoss.exe", "-q"});
    ASSERT_EQ(packed.code, 0) << packed.err;
  }
  test::write_file(dir_ / "build/Brackmoss.exe", "MZ 2.3.1");
  test::write_file(dir_ / "build/Brackmoss.pdb", "symbols stay home");
  test::write_file(dir_ / "build/data/level1.pak", "2.3.1 " + big);
  copy(BM_UPDATER_EXE, "sdk/windows/bin/brackmoss-updater.exe");
  const test::Captured encrypted = test::run_shell(
      "openssl pkey -in '" + kSource + "/keys/dev-private.pem' -aes256 -passout pass:agent-secret");
  ASSERT_EQ(encrypted.code, 0) << encrypted.err;

  const test::Captured patches =
      run("patches", {{"STUDIO_KEY", encrypted.out}, {"STUDIO_KEY_PASSPHRASE", "agent-secret"}});
  ASSERT_EQ(patches.code, 0) << patches.out << patches.err;
  for (const auto& r : kReleases) {
    SCOPED_TRACE(r.version);
    const std::string patch = std::string("patch-") + r.version + "-2.3.1.zip";
    // The three files are all that a package holds here: the install record, the executable and
    // the pak.
    EXPECT_NE(patches.err.find("patch " + patch + ": 3 files changed (2 whole, 1 delta, 0 copies)"),
              std::string::npos)
        << patches.err;
    // Works out the base id independently, as the SHA-256 of the install record inside the old
    // package. cut keeps the 64 hex digits and ends them with a newline, which the .base file must
    // also have.
    const test::Captured listing =
        test::run_shell("unzip -p 'releases/update-" + std::string(r.version) +
                            ".zip' Brackmoss/.brackmoss-install | sha256sum | cut -c1-64",
                        test::in_directory(dir_.path().text()));
    EXPECT_EQ(test::read_file(dir_ / (patch + ".base")), listing.out);
  }
  // The newer base shares more with the new build.
  EXPECT_LT(test::read_file(dir_ / "patch-2.3.0-2.3.1.zip").size(),
            test::read_file(dir_ / "patch-2.2.0-2.3.1.zip").size());

  // The feed of the folder with the newest full package and both patches.
  copy(kSource + "/keys/dev-public.pem", "studio-public.pem");
  const test::Captured feed = run("feed", {{"STUDIO_KEY", encrypted.out},
                                           {"STUDIO_KEY_PASSPHRASE", "agent-secret"},
                                           {"BUILD_NUMBER", "4711"}});
  ASSERT_EQ(feed.code, 0) << feed.out << feed.err;
  EXPECT_NE(feed.out.find("releases/brackmoss-feed.txt: version 2.3.1, sequence 4711"),
            std::string::npos)
      << feed.out;
  EXPECT_NE(feed.out.find("full update-2.3.1.zip and 2 patches"), std::string::npos) << feed.out;
  EXPECT_NE(feed.out.find(": sound"), std::string::npos) << feed.out;
  const std::string text = test::read_file(dir_ / "releases/brackmoss-feed.txt");
  for (const auto& r : kReleases) {
    const std::string patch = std::string("patch-") + r.version + "-2.3.1.zip";
    std::string base = test::read_file(dir_ / (patch + ".base"));
    // Drops the trailing newline, because in the feed a tab follows the id.
    base.pop_back();
    EXPECT_NE(text.find("patch\t" + base + "\t"), std::string::npos) << text;
  }

  // The same release staged, halted, required, whole, and on a beta channel.
  const test::Captured rollout =
      run("rollout", {{"STUDIO_KEY", encrypted.out}, {"STUDIO_KEY_PASSPHRASE", "agent-secret"}});
  ASSERT_EQ(rollout.code, 0) << rollout.out << rollout.err;
  EXPECT_NE(rollout.err.find("releases/brackmoss-feed.txt renewed with its release 2.3.1: format 1 "
                             "cannot hold a rollout"),
            std::string::npos)
      << rollout.err;
  EXPECT_NE(rollout.out.find("releases/brackmoss-feed.txt: version 2.3.1, sequence 4715"),
            std::string::npos)
      << rollout.out;
  EXPECT_NE(rollout.out.find("brackmoss-feed2.txt: format 2, channel stable, rollout 100 %, "
                             "version 2.3.1, sequence 4715"),
            std::string::npos)
      << rollout.out;
  EXPECT_NE(rollout.out.find("brackmoss-feed2-beta.txt: format 2, channel beta, rollout 100 %, "
                             "version 2.3.1, sequence 4716"),
            std::string::npos)
      << rollout.out;
  // 4716 belongs to the beta channel and must not show up in the stable feed.
  EXPECT_EQ(test::read_file(dir_ / "releases/brackmoss-feed.txt").find("sequence\t4716"),
            std::string::npos);
  const std::string two = test::read_file(dir_ / "releases/brackmoss-feed2.txt");
  EXPECT_NE(two.find("\nnotes\thttps://example.com/patch-notes/2.3.1\n"), std::string::npos);
  EXPECT_EQ(two.find("min-version"), std::string::npos) << two;
  // The line ends on both sides pin the whole line, so a value such as 1000 would not match.
  EXPECT_NE(two.find("\nrollout\t100\n"), std::string::npos) << two;
  std::size_t sound = 0;
  for (std::size_t at = rollout.out.find(": sound"); at != std::string::npos;
       at = rollout.out.find(": sound", at + 1)) {
    ++sound;
  }
  EXPECT_EQ(sound, 2u) << rollout.out;
}

}  // namespace
}  // namespace bm::publish
