// brackmoss-publish as a user meets it: the real binary, its help, its
// version, and every usage mistake with its exit code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture.h"
#include "support/test_util.h"

namespace bm::publish {
namespace {

using Args = std::vector<std::string>;

// Runs the real binary to completion and hands back its exit code, stdout and stderr separately,
// so a test can tell which stream a text went to. The args leave out the program name. The default
// input sets no directory or environment; OptionFormsAndDoubleDash passes one to choose where the
// child runs.
test::Captured publish(const Args& args, const test::CaptureInput& input = {}) {
  return test::run_captured(BM_PUBLISH_EXE, args, input);
}

// Every command explains itself on stdout with exit code 0: its usage line,
// each of its options, an example and the exit codes; -h after other
// arguments too.
TEST(PublishCli, EveryCommandHasHelp) {
  // The first row is the top-level help, so its options column lists the subcommands as well. In
  // every other row args[0] must be the command, because the loop builds the expected example from
  // it. The sign row puts -h after a --key whose file this test never creates: help has to win
  // before any key is read.
  const struct {
    Args args;
    const char* usage;
    std::vector<const char*> options;
  } kCases[] = {
      {{"--help"},
       "Usage: brackmoss-publish [OPTIONS] SUBCOMMAND",
       {"--version", "keygen", "key-info", "pack", "sign", "verify", "feed"}},
      {{"keygen", "--help"},
       "Usage: brackmoss-publish keygen [OPTIONS]",
       {"--private", "--public", "--encrypt", "--passphrase-env", "--passphrase-file"}},
      {{"key-info", "-h"},
       "Usage: brackmoss-publish key-info [OPTIONS] FILE...",
       {"--passphrase-env", "--passphrase-file"}},
      {{"pack", "--help"},
       "Usage: brackmoss-publish pack [OPTIONS] BUILD_DIR",
       {"--output", "--exe", "--exclude", "--level", "--quiet"}},
      {{"sign", "--key", "k.pem", "-h"},
       "Usage: brackmoss-publish sign [OPTIONS] ARCHIVE",
       {"--version", "--filename", "--key", "--key-env", "--passphrase-env", "--passphrase-file",
        "--print-digest", "--print-text", "--signature-file", "--public-key", "--updater",
        "--json"}},
      {{"verify", "-h"},
       "Usage: brackmoss-publish verify [OPTIONS] ARCHIVE",
       {"--key", "--updater", "--manifest", "--version", "--filename", "--sha256",
        "--signature-hex", "--exe", "--json"}},
      {{"feed", "--help"},
       "Usage: brackmoss-publish feed [OPTIONS] RELEASES_DIR",
       {"--version", "--output", "--key", "--key-env", "--passphrase-env", "--sequence",
        "--expires-at", "--valid-days"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    const test::Captured r = publish(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    // Help that was asked for is a result, not a complaint, so nothing may reach stderr.
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(c.usage), std::string::npos) << r.out;
    for (const char* option : c.options) {
      EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
    // The top-level row holds just "--help" and is exempt, as it has no command to show an example
    // for. For the others the two leading spaces matter: "Usage: brackmoss-publish sign" has a
    // single space before the name, so the usage line cannot pass for the indented example "
    // brackmoss-publish sign ".
    if (c.args.size() > 1) {
      EXPECT_NE(r.out.find("Example"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("  brackmoss-publish " + c.args[0] + " "), std::string::npos);
    }
    // This one holds for the top-level help too, so it stays outside the condition above.
    EXPECT_NE(r.out.find("Exit codes: 0 "), std::string::npos);
  }
}

TEST(PublishCli, VersionAndHelpWord) {
  test::Captured r = publish({"--version"});
  EXPECT_EQ(r.code, 0);
  // rfind with position 0 can match only at the start, so this is a starts-with test. The version
  // number after the name is left open, and a release does not have to touch this test.
  EXPECT_EQ(r.out.rfind("brackmoss-publish ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  // The bare word is accepted like --help, although the unknown-command message in the next test
  // does not list it among the commands.
  r = publish({"help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Usage: brackmoss-publish"), std::string::npos);
}

// Each mistake exits 2 with one line that says what is wrong (and, where it
// can, what to do), then where the help is. Nothing goes to stdout.
TEST(PublishCli, UsageErrorsExitTwo) {
  // The closing hint names the command whose options were wrong. Mistakes made before a command is
  // recognised end with the top-level hint instead.
  const char* kPackHelp = "Run 'brackmoss-publish pack --help' for usage.\n";
  const char* kSignHelp = "Run 'brackmoss-publish sign --help' for usage.\n";
  const char* kVerifyHelp = "Run 'brackmoss-publish verify --help' for usage.\n";
  // A std::string, unlike the three above, so that a plain literal can be added to it; rows that
  // use the others wrap their own text in std::string first.
  const std::string top = "Run 'brackmoss-publish --help' for usage.\n";
  // Each row pairs a command line with the complete stderr, so rewording a message means changing
  // its row. The test creates none of the files named here, so a usage check has to come before
  // any attempt to open them. Some rows sit just past a limit: level 10 where 9 is the highest,
  // 25.125 with a third decimal, 101 above 100. The --exlude row also pins the order in which
  // unexpected arguments are reported, the reverse of how they were typed.
  const struct {
    Args args;
    std::string err;
  } kCases[] = {
      {{}, "brackmoss-publish: A subcommand is required\n" + top},
      {{"publish"},
       "brackmoss-publish: unknown command publish; the commands are keygen, key-info, pack, "
       "sign, verify and feed\n" +
           top},
      {{"--frobnicate"}, "brackmoss-publish: unknown option --frobnicate\n" + top},
      {{"pack", "b", "--exe", "G.exe"},
       std::string("brackmoss-publish pack: --output is required\n") + kPackHelp},
      {{"pack", "b", "-o", "x.zip"},
       std::string("brackmoss-publish pack: --exe is required\n") + kPackHelp},
      {{"pack", "-o", "x.zip", "--exe", "G.exe"},
       std::string("brackmoss-publish pack: BUILD_DIR is required\n") + kPackHelp},
      {{"pack", "b", "--exe", "G.exe", "-o"},
       std::string("brackmoss-publish pack: --output: 1 required TEXT missing\n") + kPackHelp},
      {{"pack", "b", "-o", "x.zip", "--exe", "G.exe", "--level", "10"},
       std::string("brackmoss-publish pack: --level: Value 10 not in range 0 to 9\n") + kPackHelp},
      {{"pack", "b", "-o", "x.zip", "--exe=bin/G.exe"},
       std::string("brackmoss-publish pack: --exe: takes a file name at the build's top level, "
                   "not a path: bin/G.exe\n") +
           kPackHelp},
      {{"pack", "b", "-o", "x.zip", "--exe", "G.exe", "--exlude", "*.pdb"},
       std::string("brackmoss-publish pack: The following arguments were not expected: *.pdb "
                   "--exlude; did you mean --exclude?\n") +
           kPackHelp},
      {{"pack", "b", "other", "-o", "x.zip", "--exe", "G.exe"},
       std::string("brackmoss-publish pack: The following argument was not expected: other\n") +
           kPackHelp},
      {{"sign", "--version", "1", "--filename", "a.zip", "a.zip"},
       std::string("brackmoss-publish sign: no key: give --key FILE, --key - or --key-env VAR "
                   "(or, with an external signer, --print-text or --print-digest, then "
                   "--signature-file)\n") +
           kSignHelp},
      {{"sign", "--key", "k.pem", "--key-env", "K", "--version", "1", "--filename", "a", "a"},
       std::string("brackmoss-publish sign: --key excludes --key-env\n") + kSignHelp},
      {{"sign", "--signature-file", "s", "--version", "1", "--filename", "a", "a"},
       std::string("brackmoss-publish sign: --signature-file needs --public-key FILE or "
                   "--updater BINARY to check the signature against\n") +
           kSignHelp},
      {{"sign", "--key", "k.pem", "--filename", "a", "a"},
       std::string("brackmoss-publish sign: --version is required\n") + kSignHelp},
      {{"verify", "--key", "k.pem", "a.zip"},
       std::string("brackmoss-publish verify: --exe is required\n") + kVerifyHelp},
      {{"verify", "--exe", "G.exe", "--manifest", "m", "a.zip"},
       std::string("brackmoss-publish verify: no key: give --key PUBLIC.pem or --updater "
                   "BINARY\n") +
           kVerifyHelp},
      {{"verify", "--exe", "G.exe", "--key", "k.pem", "--version", "1", "a.zip"},
       std::string("brackmoss-publish verify: no manifest: give --manifest FILE, or --version, "
                   "--filename, --sha256 and --signature-hex\n") +
           kVerifyHelp},
      {{"verify", "--exe", "G.exe", "--key", "k", "--updater", "u", "--manifest", "m", "a"},
       std::string("brackmoss-publish verify: --key excludes --updater\n") + kVerifyHelp},
      {{"keygen", "--private", "k.pem", "--public", "k.pem"},
       "brackmoss-publish keygen: --private and --public name the same file\n"
       "Run 'brackmoss-publish keygen --help' for usage.\n"},
      {{"feed", "r", "--version", "2", "--key", "k.pem", "--rollout", "25.125"},
       "brackmoss-publish feed: --rollout 25.125: give a share from 0 to 100 with up to two "
       "decimals\n"
       "Run 'brackmoss-publish feed --help' for usage.\n"},
      {{"feed", "r", "--version", "2", "--key", "k.pem", "--rollout", "101"},
       "brackmoss-publish feed: --rollout 101: give a share from 0 to 100 with up to two "
       "decimals\n"
       "Run 'brackmoss-publish feed --help' for usage.\n"},
      {{"key-info"},
       "brackmoss-publish key-info: FILE is required\n"
       "Run 'brackmoss-publish key-info --help' for usage.\n"},
  };
  for (const auto& c : kCases) {
    // The trace joins all the arguments, since the first row has none and args[0], which the help
    // test uses, would not exist there.
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const test::Captured r = publish(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// "--opt=value" and "--opt value" are the same, and "--" ends the options so
// an archive may start with a dash.
TEST(PublishCli, OptionFormsAndDoubleDash) {
  test::TempDir dir;
  // Nine bytes that are no zip archive are enough: sign is expected to succeed on them.
  test::write_file(dir / "-update.zip", "brackmoss");
  // Both children run in the temporary directory, so the key is named from the source tree; a path
  // relative to the test's own directory would not be found there.
  const std::string key = std::string(BM_SOURCE_DIR) + "/keys/dev-private.pem";
  // Running inside the directory lets the archive be given as the bare "-update.zip". With its
  // full path the argument would not start with a dash, and "--" would not be put to the test.
  const test::Captured spaced =
      publish({"sign", "--key", key, "--version", "2", "--filename", "u.zip", "--", "-update.zip"},
              test::in_directory(dir.path().text()));
  const test::Captured joined =
      publish({"sign", "--key=" + key, "--version=2", "--filename=u.zip", "--", "-update.zip"},
              test::in_directory(dir.path().text()));
  EXPECT_EQ(spaced.code, 0) << spaced.err;
  EXPECT_EQ(joined.code, 0) << joined.err;
  // Comparing the whole output relies on signing the same input twice printing the same text.
  EXPECT_EQ(spaced.out, joined.out);
  // The signed name is the one given with --filename, not the archive's own "-update.zip". The
  // digest's value is left open; only the order of the fields is fixed.
  EXPECT_NE(spaced.out.find("version=2\nfilename=u.zip\nsha256="), std::string::npos);
}

// The updater built for Linux prints its usage; the Windows build has no
// console and keeps treating it as an argument count (its own tests).
TEST(UpdaterCli, HelpPrintsUsage) {
  // Both variables point here, so that a log written to the temp directory would land where the
  // last check looks, and not in the machine's shared one.
  test::TempDir temp;
  for (const char* flag : {"--help", "-h"}) {
    const test::Captured r = test::run_captured(
        BM_UPDATER_EXE, {flag},
        test::with_env({{"TEMP", temp.path().text()}, {"TMP", temp.path().text()}}));
    EXPECT_EQ(r.code, 0);
    // Stdout must start with this line, which lists the eight arguments of a real run; more text
    // may follow it.
    EXPECT_EQ(r.out.rfind("usage: brackmoss-updater parent_pid archive_path sha256 install_dir "
                          "exe_path version filename signature_hex\n",
                          0),
              0u)
        << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(test::file_exists(temp / "brackmoss_updater.log")) << "no update was run";
  }
}

}  // namespace
}  // namespace bm::publish
