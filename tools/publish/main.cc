// brackmoss-publish: the studio's side of an update. This file holds only the
// command line (CLI11); each command's logic lives in its own file.
//
// CLI11 reports parse errors by exception; they are caught right here and
// become exit code 2, so nothing past parsing ever sees one.
#include <malloc.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "publish/feed.h"
#include "publish/keys.h"
#include "publish/pack.h"
#include "publish/sign.h"
#include "publish/verify_package.h"

namespace {

using bm::publish::PassphraseSource;

// This code means that no command's work was started: Usage::error, settled_by_first_word and
// parse return it. Failures met once a command is at work, such as an unreadable key in
// run_verify_feed, give 1 instead, so scripts can tell the two apart.
constexpr int kUsageError = 2;
constexpr char kProgram[] = "brackmoss-publish";
constexpr char kExitCodes[] =
    "Exit codes: 0 done (verify: the package is sound), 1 refused or failed, 2 usage error.";

// A usage mistake found after parsing, reported like CLI11's own.
class Usage {
 public:
  // `command` is the bare subcommand name, such as "sign". The program name is put before it when
  // the message is printed, so it must not be part of it.
  explicit Usage(std::string command) : command_(std::move(command)) {}
  // Only prints and hands back the exit code; it does not end the program. The caller has to
  // return the result, as in `return usage.error(...)`, or the command would go on.
  int error(const std::string& why) const {
    std::cerr << kProgram << " " << command_ << ": " << why << "\nRun '" << kProgram << " "
              << command_ << " --help' for usage.\n";
    return kUsageError;
  }

 private:
  std::string command_;
};

// Binds both options to fields of `passphrase`, which CLI11 fills by reference during parsing, so
// the object must outlive the parse. Giving both options is a parse error through excludes().
// `may_prompt` is not touched here: the run functions set it, since it depends on where the key
// comes from.
void add_passphrase_options(CLI::App* command, PassphraseSource& passphrase) {
  CLI::Option* env = command->add_option(
      "--passphrase-env", passphrase.env,
      "Environment variable holding the passphrase of an encrypted private key");
  command
      ->add_option("--passphrase-file", passphrase.file,
                   "File whose first line is the passphrase (\"-\": standard input)")
      ->excludes(env);
}

// --exe names a file at the build's top level, never a path.
const CLI::Validator kFileName(
    [](std::string& name) -> std::string {
      // Both separators are refused, so "bin/Game.exe" and "bin\Game.exe" fail alike on a Linux
      // machine, where the second would otherwise be a legal file name. An empty name fails too.
      if (name.empty() || name.find_first_of("/\\") != std::string::npos) {
        return "takes a file name at the build's top level, not a path: " + name;
      }
      // For a CLI11 validator an empty string means the value is accepted; text is the reason it
      // is refused.
      return "";
    },
    "NAME");

// Counts the insertions, deletions and replacements that turn `a` into `b`, keeping one row of the
// usual table instead of all of it. "--exlude" is 1 away from "--exclude"; two swapped letters
// count as 2, as in "--verison" for "--version".
std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  // Row zero: from an empty prefix of `a`, the first j characters of `b` take j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // `diagonal` holds the previous row's value one column to the left. It must be saved before
    // row[0] is overwritten with i, the cost of deleting the first i characters of `a`.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // The three candidates are deleting a[i - 1], inserting b[j - 1], and replacing one by the
      // other, which is free when they match. At this point row[j] is still the previous row's
      // value and row[j - 1] already this row's. For "ab" and "b" the row goes from 0 1 to 1 1 to
      // 2 1, so the distance is 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // The value saved before the overwrite becomes the diagonal for the next column; reading
      // row[j] here would give the new row's value.
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "did you mean --exclude?" for an option of `command` a slip away from one
// that the command line gave.
std::string option_hint(const CLI::App& command, int argc, char** argv) {
  // CLI11 keeps long names without their dashes, so these are put back to compare with the words
  // as typed. Short names such as -o are left out: nearly every one-letter word would be within
  // two edits of them.
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  // Looks through the whole command line again, because the parse error does not say in a usable
  // form which word was at fault. Words that do not begin with "--" are passed over, the command's
  // name among them.
  for (int i = 1; i < argc; ++i) {
    std::string given = argv[i];
    // A bare "--" ends the options; what follows is positional even when it begins with dashes.
    if (given == "--") break;
    if (!given.starts_with("--")) continue;
    // Drops an attached value, so "--levle=9" is compared as "--levle". Without a '=' find gives
    // npos and the whole word is kept.
    given = given.substr(0, given.find('='));
    // A correctly spelled option gets no hint, so an error about its value is not followed by a
    // misleading suggestion.
    if (std::find(names.begin(), names.end(), given) != names.end()) continue;
    for (const std::string& name : names) {
      // The first name within two edits wins, in the order the options were defined, and the
      // search ends there. At most one suggestion is added to the message.
      if (edit_distance(given, name) <= 2) return "; did you mean " + name + "?";
    }
  }
  return "";
}

// What the command line fills in, for every command; each command reads its
// own part once parsing is done.
struct Inputs {
  // CLI11 holds references to these fields from the define functions on, so one Inputs object must
  // stay in place through both parsing and the run. A field whose option was not given keeps its
  // initial value.
  bm::publish::KeygenOptions keygen;
  bm::publish::KeyInfoOptions key_info;
  bm::publish::PackOptions pack;
  // The paths are taken as plain text and turned into bm::Path by run_pack; for the two optional
  // ones, empty means not given.
  std::string pack_build_dir;
  std::string pack_archive;
  std::string pack_base;
  std::string pack_base_updater;
  bm::publish::SignOptions sign;
  bm::publish::VerifyOptions verify;
  bm::publish::FeedOptions feed;
  // This default is also written out in the help text of --valid-days, so the two have to be
  // changed together.
  std::int64_t feed_valid_days = 14;
  // Kept as text so that run_feed can tell an option that was not given from one that does not
  // parse, and can quote the bad text in its message.
  std::optional<std::string> feed_rollout;
  // The flag is negative on the command line; run_feed inverts it into `feed.format1`.
  bool feed_no_format1 = false;
};

// verify's manifest fields, given one by one in place of --manifest.
struct ManifestField {
  // In CLI11's form: a comma separates two spellings of the same option.
  const char* names;
  // Points into the VerifyOptions that was passed to manifest_fields, so it is valid only as long
  // as that object is.
  std::optional<std::string>* value;
  const char* help;
};
// The one table behind two uses: define_verify binds an option to each entry, and run_verify asks
// whether each entry was filled in. A field added here is therefore both offered and demanded, but
// the array's size and run_verify's message, which spells out the option names, need the same
// change.
std::array<ManifestField, 4> manifest_fields(bm::publish::VerifyOptions& verify) {
  return {{{"--version", &verify.version, "The manifest's version"},
           {"--filename", &verify.filename, "The manifest's file name"},
           {"--sha256", &verify.sha256, "The manifest's sha256"},
           {"--signature-hex,--signature", &verify.signature_hex, "The manifest's signature_hex"}}};
}

// ------------------------------------------------------------- keygen
void define_keygen(CLI::App& cmd, Inputs& in) {
  bm::publish::KeygenOptions& keygen = in.keygen;
  cmd.add_option("--private", keygen.private_out, "Where to write the private key (0600)")
      ->required();
  cmd.add_option("--public", keygen.public_out, "Where to write the public key")->required();
  cmd.add_flag("--encrypt", keygen.encrypt,
               "Encrypt the private key with a passphrase asked on the terminal");
  add_passphrase_options(&cmd, keygen.passphrase);
  cmd.footer(
      "Refuses to overwrite either file. A passphrase option encrypts the private key\n"
      "(AES-256, PKCS#8). Build the updater with the public key "
      "(-DBRACKMOSS_PUBLIC_KEY=...).\n\n"
      "Example:\n"
      "  brackmoss-publish keygen --private studio-private.pem --public studio-public.pem \\\n"
      "      --passphrase-file passphrase.txt\n\n" +
      std::string(kExitCodes));
}

int run_keygen(bm::Platform& os, Inputs& in) {
  // CLI11 has no rule for two options having different values, so this is tested after parsing.
  // Stopping here makes it a usage error before any key is generated.
  if (in.keygen.private_out == in.keygen.public_out) {
    return Usage("keygen").error("--private and --public name the same file");
  }
  return bm::publish::keygen_command(os, in.keygen, std::cout, std::cerr);
}

// ------------------------------------------------------------- key-info
void define_key_info(CLI::App& cmd, Inputs& in) {
  cmd.add_option("FILE", in.key_info.files,
                 "PEM public or private key, or a built updater (Linux or Windows)")
      ->required();
  add_passphrase_options(&cmd, in.key_info.passphrase);
  cmd.footer(
      "Prints '{fingerprint}  {FILE}' per file: the SHA-256 of the public key's DER form,\n"
      "as 'openssl pkey -pubin -in public.pem -outform DER | sha256sum' prints it. With\n"
      "several files the exit code is 1 unless all fingerprints are equal.\n\n"
      "Example (does the shipped updater take our signatures?):\n"
      "  brackmoss-publish key-info studio-public.pem build/brackmoss-updater.exe\n\n" +
      std::string(kExitCodes));
}

int run_key_info(bm::Platform& os, Inputs& in) {
  // Allows a question for the passphrase of an encrypted private key. It is still only asked when
  // standard input is a terminal, so a script is not left waiting for an answer.
  in.key_info.passphrase.may_prompt = true;
  return bm::publish::key_info_command(os, in.key_info, std::cout, std::cerr);
}

// ------------------------------------------------------------- pack
// pack's threads and its quiet mode, for a full package and a patch alike.
void add_jobs_and_quiet(CLI::App& cmd, bm::publish::PackOptions& pack) {
  // Zero and negative counts are refused by the range check during parsing; without the option
  // `pack.jobs` keeps the default it has in PackOptions.
  cmd.add_option("-j,--jobs", pack.jobs,
                 "Work on N files at once: hash, compress, make deltas (default: one per core)")
      ->type_name("N")
      ->check(CLI::Range(1, 4096));
  cmd.add_flag("-q,--quiet", pack.quiet,
               "No progress line and no summary (no progress line either when stderr is not "
               "a terminal)");
}

void define_pack(CLI::App& cmd, Inputs& in) {
  bm::publish::PackOptions& pack = in.pack;
  cmd.add_option("BUILD_DIR", in.pack_build_dir, "The game build to pack")->required();
  cmd.add_option("-o,--output", in.pack_archive, "The archive to write")->required();
  cmd.add_option("--exe", pack.exe, "The game's executable, a file at the build's top level")
      ->required()
      ->check(kFileName);
  // An option bound to a vector would otherwise go on taking the words after its value. In
  // `--exclude '*.pdb' build/` the build folder would become a second pattern and BUILD_DIR would
  // be missing. With extra arguments off, each --exclude takes exactly one value and the option is
  // repeated for more.
  cmd.add_option("--exclude", pack.excludes,
                 "Leave out matching files and folders (repeatable): a GLOB without '/' "
                 "matches names, one with '/' paths below BUILD_DIR")
      ->allow_extra_args(false);
  // capture_default_str reads the bound field at this moment to show it in the help, so the
  // default has to be in PackOptions already and is not repeated here.
  cmd.add_option("--level", pack.level, "Deflate level: 0 stores, 9 packs tightest")
      ->check(CLI::Range(0, 9))
      ->capture_default_str();
  cmd.add_option("--base", in.pack_base,
                 "Make a patch against this full package (one made by pack with a "
                 "format 2 install marker) instead of a full package");
  cmd.add_option("--base-updater", in.pack_base_updater,
                 "With --base: the updater that OLD's players run, when OLD does not ship "
                 "brackmoss-updater.exe (it decides the deltas' format)");
  cmd.add_option("--release-order", pack.release_order,
                 "Write this number into the build: games with it installed refuse a feed of "
                 "a lower --sequence (give the full package and its patches the same)");
  add_jobs_and_quiet(cmd, pack);
  cmd.footer(
      "Puts the build under the top folder \"Brackmoss\" with an install marker listing\n"
      "every shipped file. Refuses, before writing anything and listing every offender,\n"
      "a build the updater could not install faithfully: symbolic links, names Windows\n"
      "forbids or reserves, names differing only in letter case, a missing executable.\n"
      "The archive itself is never packed. Same build, same bytes.\n\n"
      "With --base OLD.zip it writes a patch instead: only what changed since OLD (files\n"
      "left out when unchanged, a copy for content OLD has under another name, a delta\n"
      "for a changed file when that is smaller, the rest whole), for the players whose\n"
      "installed build is OLD's. OLD must be a full package with a format 2 install\n"
      "marker (made by this pack); prints the patch's size against the full package's,\n"
      "estimated from OLD's entries. The deltas are of the newest format that OLD's\n"
      "updater reads (the brackmoss-updater.exe that OLD ships, or --base-updater):\n"
      "format 2 (byte-level, any size), or format 1 (4 KiB blocks, files of 1 MiB or\n"
      "more) for an updater from before format 2 or when OLD ships none.\n\n"
      "Examples:\n"
      "  brackmoss-publish pack build/ -o update-2.3.1.zip --exe Brackmoss.exe \\\n"
      "      --exclude '*.pdb' --exclude logs\n"
      "  brackmoss-publish pack build/ -o patch-2.3.0-2.3.1.zip --exe Brackmoss.exe \\\n"
      "      --exclude '*.pdb' --base update-2.3.0.zip\n\n" +
      std::string(kExitCodes));
}

int run_pack(bm::Platform& os, Inputs& in) {
  in.pack.build_dir = bm::Path(in.pack_build_dir);
  in.pack.archive = bm::Path(in.pack_archive);
  // `base` is set only for a non-empty path, since its being set is what asks for a patch. An
  // empty --base thus counts as none, and a full package is made.
  if (!in.pack_base.empty()) in.pack.base = bm::Path(in.pack_base);
  if (!in.pack_base_updater.empty()) {
    // The updater only decides the format of deltas, and a full package has none. Refusing the
    // option alone keeps a forgotten --base from quietly producing a full package.
    if (in.pack_base.empty()) return Usage("pack").error("--base-updater needs --base");
    in.pack.base_updater = bm::Path(in.pack_base_updater);
  }
  return bm::publish::pack_command(os, in.pack, std::cout, std::cerr);
}

// ------------------------------------------------------------- sign
void define_sign(CLI::App& cmd, Inputs& in) {
  bm::publish::SignOptions& sign = in.sign;
  cmd.add_option("ARCHIVE", sign.archive, "The update archive")->required();
  cmd.add_option("--version", sign.version, "The manifest's version")->required();
  cmd.add_option("--filename", sign.filename, "The archive's file name as the game knows it")
      ->required();
  // The option pointers are kept because the exclusions further down can only be declared once all
  // the options involved exist.
  CLI::Option* key_file = cmd.add_option(
      "--key", sign.key.file, "PEM private key file (\"-\": read it from standard input)");
  CLI::Option* key_env =
      cmd.add_option("--key-env", sign.key.env, "Environment variable holding the PEM private key");
  add_passphrase_options(&cmd, sign.passphrase);
  CLI::Option* print_digest =
      cmd.add_flag("--print-digest", sign.print_digest,
                   "Step one for an external signer: print the SHA-256 of the manifest text");
  CLI::Option* print_text =
      cmd.add_flag("--print-text", sign.print_text,
                   "Step one for an external signer: print the manifest text itself");
  CLI::Option* signature_file =
      cmd.add_option("--signature-file", sign.signature_file,
                     "Step two: the signature made elsewhere, raw or hex (\"-\": standard input)");
  CLI::Option* public_key = cmd.add_option("--public-key", sign.public_key,
                                           "Check the signature against this PEM public key");
  cmd.add_option("--updater", sign.updater,
                 "Check the signature against the key built into this updater")
      ->excludes(public_key);
  cmd.add_flag("--json", sign.json, "Print one JSON object instead of name=value lines");
  key_file->excludes(key_env);
  // With an external signer the private key stays elsewhere, so none of the two-step options may
  // come with --key or --key-env. excludes() returns the option it was called on, which is why the
  // calls can be chained: both exclusions belong to `two_step`.
  for (CLI::Option* two_step : {print_digest, print_text, signature_file}) {
    two_step->excludes(key_file)->excludes(key_env);
  }
  // Printing what is to be signed is step one and taking the signature is step two; one run does
  // one of them.
  signature_file->excludes(print_digest)->excludes(print_text);
  cmd.footer(
      "Prints the four manifest fields the game passes to the updater. The signature\n"
      "covers \"{version}\\nwindows\\n{filename}\\n{sha256}\\n\" (RSASSA-PKCS1-v1_5, "
      "SHA-256).\n"
      "An encrypted key takes its passphrase from --passphrase-env or --passphrase-file;\n"
      "only when standard input is a terminal is it asked for.\n\n"
      "Examples:\n"
      "  brackmoss-publish sign --key studio-private.pem --version 2.3.1 \\\n"
      "      --filename update-2.3.1.zip update-2.3.1.zip > update-2.3.1.manifest\n"
      "  # with an HSM or key service, in two steps:\n"
      "  brackmoss-publish sign --print-text --version 2.3.1 --filename update-2.3.1.zip \\\n"
      "      update-2.3.1.zip > manifest.txt\n"
      "  openssl dgst -sha256 -sign studio-private.pem -out manifest.sig manifest.txt\n"
      "  brackmoss-publish sign --signature-file manifest.sig --public-key studio-public.pem \\\n"
      "      --version 2.3.1 --filename update-2.3.1.zip update-2.3.1.zip > "
      "update-2.3.1.manifest\n\n" +
      std::string(kExitCodes));
}

int run_sign(bm::Platform& os, Inputs& in) {
  bm::publish::SignOptions& sign = in.sign;
  const Usage usage("sign");
  // Any of these three options means that no private key is expected in this run, which is the
  // only case in which the next test may be skipped.
  const bool two_step = sign.print_digest || sign.print_text || sign.signature_file;
  if (!two_step && !sign.key.file && !sign.key.env) {
    return usage.error(
        "no key: give --key FILE, --key - or --key-env VAR (or, with an external signer, "
        "--print-text or --print-digest, then --signature-file)");
  }
  // A signature made elsewhere could belong to another key or another text. It is therefore taken
  // only together with a public key to check it against, either from a file or from an updater.
  if (sign.signature_file && !sign.public_key && !sign.updater) {
    return usage.error(
        "--signature-file needs --public-key FILE or --updater BINARY to check the signature "
        "against");
  }
  // With `--key -` standard input carries the key's text and cannot also carry a typed passphrase,
  // so prompting is turned off. With `--key studio.pem` or --key-env it stays allowed.
  sign.passphrase.may_prompt = !(sign.key.file && *sign.key.file == "-");
  return bm::publish::sign_command(os, sign, std::cout, std::cerr);
}

// ------------------------------------------------------------- verify
void define_verify(CLI::App& cmd, Inputs& in) {
  bm::publish::VerifyOptions& verify = in.verify;
  cmd.add_option("ARCHIVE", verify.archive, "The update archive")->required();
  CLI::Option* verify_key = cmd.add_option("--key", verify.key, "PEM public key");
  cmd.add_option("--updater", verify.updater, "Take the key built into this updater instead")
      ->excludes(verify_key);
  CLI::Option* manifest = cmd.add_option("--manifest", verify.manifest,
                                         "sign's output, lines or JSON (\"-\": standard input)");
  // Each single field excludes --manifest, so the values come from one source and never from a
  // mixture. That all four are present when --manifest is absent is left to run_verify, as a feed
  // needs none of them.
  for (const ManifestField& field : manifest_fields(verify)) {
    cmd.add_option(field.names, *field.value, field.help)->excludes(manifest);
  }
  // Required for a package; a feed (recognised by its first line) has none.
  cmd.add_option("--exe", verify.exe, "The game's executable, at the build's top level")
      ->check(kFileName);
  cmd.add_option("--base", verify.base,
                 "For a patch: the full package it patches; every file of the new "
                 "build is rebuilt from the two and checked");
  cmd.add_option("--base-updater", verify.base_updater,
                 "With --base: the updater that OLD's players run, when OLD does not ship "
                 "brackmoss-updater.exe");
  cmd.add_flag("--json", verify.json, "Print the report as one JSON object");
  cmd.footer(
      "Runs every check, whatever the others gave, and lists every problem: the\n"
      "signature against the key, the digest, a full read of the archive (CRC-32),\n"
      "and pack's checks on the contents (Windows names, letter-case clashes, links,\n"
      "the install marker present and listing exactly the shipped files with their\n"
      "sizes and SHA-256, the executable at the build's top level). Writes nothing\n"
      "but a temporary directory it removes.\n\n"
      "A patch (pack --base) is checked against its new install marker instead, and\n"
      "needs --base OLD.zip: every file of the new build is rebuilt in a temporary\n"
      "directory from OLD's files and the patch and compared with the marker's size\n"
      "and SHA-256. Without --base a patch is NOT sound (its rebuild is unchecked), nor\n"
      "is one with a delta of a format that OLD's updater (the brackmoss-updater.exe\n"
      "OLD ships, or --base-updater) does not read.\n\n"
      "Examples:\n"
      "  brackmoss-publish verify --updater build/brackmoss-updater.exe \\\n"
      "      --manifest update-2.3.1.manifest --exe Brackmoss.exe update-2.3.1.zip\n"
      "  brackmoss-publish verify --updater build/brackmoss-updater.exe \\\n"
      "      --manifest patch-2.3.0-2.3.1.manifest --exe Brackmoss.exe \\\n"
      "      --base update-2.3.0.zip patch-2.3.0-2.3.1.zip\n"
      "  brackmoss-publish verify --key studio-public.pem releases/brackmoss-feed.txt\n\n"
      "A feed (brackmoss-publish feed) is checked for its signature, its form, its expiry,\n"
      "and every package it names beside it: size, SHA-256, manifest signature, base.\n\n" +
      std::string(kExitCodes));
}

// A feed is told by its first line and checked against the key alone.
int run_verify_feed(bm::Platform& os, const bm::publish::VerifyOptions& verify) {
  // Needs one of the two to be set, which run_verify has tested before calling; dereferencing an
  // empty optional would be undefined. The options exclude each other, so the choice is never
  // ambiguous.
  const std::string& path = verify.key ? *verify.key : *verify.updater;
  // A built updater is accepted only when the path came from --updater. A path given with --key
  // has to be a PEM public key.
  bm::Result<std::string> pem =
      bm::publish::public_key_from_file(os, path, /*allow_binary=*/!verify.key);
  if (!pem.ok()) {
    std::cerr << kProgram << " verify: " << pem.error() << "\n";
    // A key that cannot be read is a failed check, not a mistake in the command line, hence 1 and
    // not kUsageError.
    return 1;
  }
  // The current Unix time is passed in as an argument, so the expiry is judged against one fixed
  // moment, taken here.
  return bm::publish::verify_feed_command(os, verify.archive, pem.value(),
                                          static_cast<std::int64_t>(std::time(nullptr)), std::cout,
                                          std::cerr);
}

int run_verify(bm::Platform& os, Inputs& in) {
  bm::publish::VerifyOptions& verify = in.verify;
  const Usage usage("verify");
  // Tested first because a feed and a package both need a key. The tests after the feed branch are
  // for packages only.
  if (!verify.key && !verify.updater) {
    return usage.error("no key: give --key PUBLIC.pem or --updater BINARY");
  }
  // Must come before the tests for --exe and --manifest: a feed has neither, and those tests would
  // refuse a correct command line for one.
  if (bm::publish::looks_like_feed(os, verify.archive)) return run_verify_feed(os, verify);
  if (verify.exe.empty()) return usage.error("--exe is required");
  if (!verify.manifest) {
    // One missing field is enough to refuse, so giving only --version, --filename and --sha256
    // ends here as well.
    for (const ManifestField& field : manifest_fields(verify)) {
      if (!field.value->has_value()) {
        return usage.error(std::string("no manifest: give --manifest FILE, or ") +
                           "--version, --filename, --sha256 and --signature-hex");
      }
    }
  }
  return bm::publish::verify_command(os, verify, std::cout, std::cerr);
}

// ------------------------------------------------------------- feed
void define_feed(CLI::App& cmd, Inputs& in) {
  bm::publish::FeedOptions& feed = in.feed;
  cmd.add_option("RELEASES_DIR", feed.releases_dir, "The folder to upload")->required();
  cmd.add_option("--version", feed.version, "The newest release's version")->required();
  // The default names in the help are built from the constants in bm::publish, so the text follows
  // when a constant changes. Here and at --output2 the fields are bound without a default of their
  // own.
  cmd.add_option("-o,--output", feed.output,
                 "The feed file, at the folder's top (default RELEASES_DIR/" +
                     std::string(bm::publish::kDefaultFeedName) + ")");
  CLI::Option* key_file = cmd.add_option(
      "--key", feed.key.file, "PEM private key file (\"-\": read it from standard input)");
  cmd.add_option("--key-env", feed.key.env, "Environment variable holding the PEM private key")
      ->excludes(key_file);
  add_passphrase_options(&cmd, feed.passphrase);
  cmd.add_option("--sequence", feed.sequence,
                 "The feed's sequence number (default: the Unix time in seconds)");
  // Kept so that --valid-days can exclude it: an expiry is given either as a moment or as a number
  // of days.
  CLI::Option* expires_at = cmd.add_option("--expires-at", feed.expires_at,
                                           "When games stop trusting the feed, in Unix seconds");
  cmd.add_option("--valid-days", in.feed_valid_days, "Or: how many days from now (default 14)")
      ->check(CLI::Range(1, 3650))
      ->excludes(expires_at);
  cmd.add_option("--output2", feed.output2,
                 "The format 2 feed, at the folder's top (default RELEASES_DIR/" +
                     std::string(bm::publish::kDefaultFeed2Stem) +
                     ".txt, or -CHANNEL.txt for another channel than stable)");
  cmd.add_flag("--no-format1", in.feed_no_format1,
               "Write no format 1 feed (once no game that reads only format 1 is left)");
  cmd.add_option("--channel", feed.channel, "The channel the feed is for (default stable)");
  cmd.add_option("--rollout", in.feed_rollout,
                 "The share of installations that may take the release, 0 to 100 with up to "
                 "two decimals (default 100; 0 halts it)");
  cmd.add_option("--min-version", feed.min_version,
                 "Older versions must update before play (a server protocol change)");
  cmd.add_flag("--critical", feed.critical, "The update comes before play");
  cmd.add_option("--notes", feed.notes, "Release notes: a URL or a short text, one line");
  cmd.add_option("--mirror", feed.mirrors,
                 "Another folder holding the packages (https://host/folder/), repeated in the "
                 "order games try them");
  cmd.footer(
      "RELEASES_DIR holds update-{version}.zip and patch-{old}-{version}.zip, each with\n"
      "its .manifest (sign's output). The feed names the full package of --version and\n"
      "every patch to it, each checked against its manifest and signed by the same key;\n"
      "a patch's base is read from the patch. The sequence must grow from feed to feed\n"
      "(a lower one than the feed already there is refused); games refuse an older\n"
      "feed than one they accepted, and any feed past its expiry: publish a new one\n"
      "before it runs out.\n\n"
      "Format 2 (--output2) carries the channel, the rollout, the minimum version, the\n"
      "critical flag and the notes; format 1 (--output) is written beside it for older\n"
      "games; while a rollout is below 100 % (format 1 cannot hold one) its file keeps\n"
      "the release it names, renewed with the new sequence and expiry. A halt is a new\n"
      "feed with --rollout 0 and a higher sequence.\n\n"
      "Example:\n"
      "  brackmoss-publish feed releases/ --version 2.3.1 --key-env STUDIO_KEY \\\n"
      "      --passphrase-env STUDIO_KEY_PASSPHRASE --sequence \"$BUILD_NUMBER\"\n\n" +
      std::string(kExitCodes));
}

int run_feed(bm::Platform& os, Inputs& in) {
  bm::publish::FeedOptions& feed = in.feed;
  // excludes() only rules out giving both sources; that at least one is given has to be tested
  // here.
  if (!feed.key.file && !feed.key.env) {
    return Usage("feed").error("no key: give --key FILE, --key - or --key-env VAR");
  }
  // The default of 14 days gives 14 * 24 * 3600 = 1,209,600 seconds. It is computed with
  // --expires-at as well, and then always comes from the default, since --valid-days cannot be
  // given beside it.
  feed.valid_for_seconds = in.feed_valid_days * 24 * 3600;
  feed.format1 = !in.feed_no_format1;
  if (in.feed_rollout) {
    // The text is parsed only when the option was given; otherwise `feed.rollout` keeps its own
    // default. Text that does not parse is a usage error, so a mistyped share never falls back to
    // that default.
    const std::optional<std::uint32_t> rollout = bm::parse_rollout(*in.feed_rollout);
    if (!rollout) {
      return Usage("feed").error("--rollout " + *in.feed_rollout +
                                 ": give a share from 0 to 100 with up to two decimals");
    }
    feed.rollout = *rollout;
  }
  // As in run_sign: a key read from standard input leaves no way to type a passphrase there.
  feed.passphrase.may_prompt = !(feed.key.file && *feed.key.file == "-");
  return bm::publish::feed_command(os, feed, std::cout, std::cerr);
}

// The commands, in the order the help lists them: each defines its options
// and runs once the command line is parsed.
struct Command {
  // Serves both as the subcommand's name for CLI11 and as the word that settled_by_first_word and
  // command_names work with.
  const char* name;
  const char* summary;
  // Called for every command before parsing, whichever one was asked for, so it should only
  // declare options. `run` is called for the parsed command alone, with the same Inputs.
  void (*define)(CLI::App& cmd, Inputs& in);
  int (*run)(bm::Platform& os, Inputs& in);
};

// A row here is all that registers a command: run_publish, the help and the list in the
// unknown-command message go through this table.
const Command kCommands[] = {
    {"keygen", "Make the studio's 4096-bit RSA key pair", define_keygen, run_keygen},
    {"key-info", "Print the SHA-256 fingerprint of a key or a built updater", define_key_info,
     run_key_info},
    {"pack", "Pack a game build into an update archive", define_pack, run_pack},
    {"sign", "Hash an update archive and sign its manifest", define_sign, run_sign},
    {"verify", "Release gate: every check the updater and pack make, on a signed archive",
     define_verify, run_verify},
    {"feed", "Write the signed release feed of a releases folder", define_feed, run_feed},
};

// "keygen, key-info, ... and feed".
std::string command_names() {
  std::string names;
  const std::size_t count = std::size(kCommands);
  for (std::size_t i = 0; i < count; ++i) {
    // The last name is joined with " and ", the ones between with a comma: "keygen, key-info,
    // pack, sign, verify and feed". The first gets no separator.
    if (i > 0) names += i + 1 == count ? " and " : ", ";
    names += kCommands[i].name;
  }
  return names;
}

// What the first word of the command line already settles before CLI11
// parses it: an unknown option or command (a usage error), or "help". None
// when parsing is to go on.
std::optional<int> settled_by_first_word(const CLI::App& app, int argc, char** argv) {
  // With no words at all CLI11 reports the missing command itself, through require_subcommand.
  if (argc < 2) return std::nullopt;
  const std::string first = argv[1];
  // Reading first[0] is valid for an empty word too: std::string gives a null character there, and
  // the word is then reported as an unknown command.
  if (first[0] == '-') {
    // Only the program's own options may stand before a command. Something like `--jobs 4 pack` is
    // refused here, as --jobs belongs to pack.
    if (first == "-h" || first == "--help" || first == "--version") return std::nullopt;
    std::cerr << kProgram << ": unknown option " << first << "\nRun '" << kProgram
              << " --help' for usage.\n";
    return kUsageError;
  }
  if (first == "help") {
    std::cout << app.help();
    return 0;
  }
  // Given a filter, get_subcommands searches all the defined commands; without one it returns
  // those already parsed, and nothing is parsed yet. The commands must therefore have been added
  // to `app` before this function is called.
  const auto known = app.get_subcommands(
      [&first](const CLI::App* command) { return command->get_name() == first; });
  if (!known.empty()) return std::nullopt;
  std::cerr << kProgram << ": unknown command " << first << "; the commands are " << command_names()
            << "\nRun '" << kProgram << " --help' for usage.\n";
  return kUsageError;
}

// Parses the command line; a parse error is reported like CLI11's own, with
// a hint at a mistyped option, and gives the exit code.
std::optional<int> parse(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for --help and --version, with exit code 0. app.exit prints the text that
    // was asked for, and its code is returned so that the program ends there without running a
    // command.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::string command;
    const CLI::App* parsed = &app;
    // Without a filter this gives the commands that the parser had reached when it failed. The
    // message and the hint are then about that command's options; if it had reached none, they are
    // about the program's own.
    for (const CLI::App* sub : app.get_subcommands()) {
      command = " " + sub->get_name();
      parsed = sub;
    }
    std::cerr << kProgram << command << ": " << e.what() << option_hint(*parsed, argc, argv)
              << "\nRun '" << kProgram << command << " --help' for usage.\n";
    return kUsageError;
  }
  return std::nullopt;
}

int run_publish(int argc, char** argv) {
  bm::Platform& os = bm::system_platform(argc, argv);
  CLI::App app("Packs, signs and checks updates of the game for brackmoss-updater.", kProgram);
  app.set_version_flag("--version", std::string(kProgram) + " " + BM_PUBLISH_VERSION);
  // Exactly one command per run, which the loop at the end relies on.
  app.require_subcommand(1);
  app.footer(std::string("Run 'brackmoss-publish COMMAND --help' for a command's options.\n") +
             kExitCodes);
  // Declared before the define functions run and alive until the command returns, because the
  // options write into it.
  Inputs in;
  std::vector<std::pair<CLI::App*, const Command*>> commands;
  for (const Command& command : kCommands) {
    CLI::App* cmd = app.add_subcommand(command.name, command.summary);
    command.define(*cmd, in);
    // The pointer stays valid because `command` is a reference into the static kCommands array,
    // not a copy made by the loop.
    commands.emplace_back(cmd, &command);
  }
  // Comes after the loop that adds the commands, as it looks up their names and may print the full
  // help, and before parse, so that its own messages take the place of CLI11's.
  if (std::optional<int> settled = settled_by_first_word(app, argc, argv)) return *settled;
  if (std::optional<int> failed = parse(app, argc, argv)) return *failed;
  for (const auto& [cmd, command] : commands) {
    if (cmd->parsed()) return command->run(os, in);
  }
  return kUsageError;  // require_subcommand(1) lets no other case through
}

}  // namespace

int main(int argc, char** argv) {
  // The delta workers allocate and free buffers of up to tens of MiB on
  // many threads. glibc raises its mmap threshold to the largest size freed
  // (up to 32 MiB), after which such buffers come from per-thread arenas
  // that keep what is freed: a 2 GiB file's patch grew past 1.6 GiB where
  // the work itself holds under 1 GiB. A fixed threshold gives buffers of a
  // segment's size back on free, and a few arenas keep the rest's holes few.
  mallopt(M_MMAP_THRESHOLD, 64 << 10);
  // Set together with the threshold of 64 << 10 = 65,536 bytes before run_publish, so both are in
  // force before a command starts its workers.
  mallopt(M_ARENA_MAX, 4);
  // Only CLI11's own set-up or an exhausted memory can throw past parsing.
  try {
    return run_publish(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unexpected failure\n", kProgram);
  }
  // Reached only after an exception: it counts as a failure with code 1, not as a usage error.
  return 1;
}
