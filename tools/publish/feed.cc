/*
 * Builds, signs and writes the feeds that name a release's full package and its patches, and
 * checks a finished feed against the packages beside it. collect_feed has entry_of prove a package
 * against its manifest and the signing key, and reads the build and base ids from inside the
 * archives. feed_command makes the format 2 feed and, when asked, the format 1 feed from that one
 * result, and signs them all before it writes any. verify_feed_command goes the other way and
 * gathers problems instead of stopping at the first. Package paths are relative to the feed's own
 * folder, which is why the output's folder is checked.
 */
#include "publish/feed.h"

#include <algorithm>
#include <ctime>
#include <ostream>

#include "base/text.h"
#include "package/archive_layout.h"
#include "package/marker_format.h"
#include "package/patch_format.h"
#include "publish/plan.h"
#include "publish/sign.h"
#include "verify/digest.h"
#include "verify/signature.h"
#include "zip/zip_reader.h"

namespace bm::publish {

namespace {

// The data of the entry `name` of a package.
Result<std::string> package_entry(Platform& os, const Path& patch, const std::string& name) {
  Result<std::unique_ptr<File>> file = os.open_read(patch);
  if (!file.ok()) return with_context("open " + patch.text() + ": ", file.error_value());
  Result<ZipReader> zip = ZipReader::open(*file.value());
  if (!zip.ok()) return with_context(patch.text() + ": ", zip.error_value());
  for (std::size_t i = 0; i < zip.value().size(); ++i) {
    // The first entry with the name is the one read; a later one of the same name is not looked
    // at.
    if (zip.value().info(i).name != name) continue;
    Result<ZipEntryReader> entry = zip.value().entry(i);
    if (!entry.ok()) return with_context(patch.text() + ": ", entry.error_value());
    std::string bytes;
    char buffer[16384];
    for (;;) {
      Result<std::size_t> n = entry.value().read(buffer, sizeof buffer);
      // An interrupted read is tried again and adds nothing to the bytes; a read of 0 is the
      // entry's end.
      if (!n.ok() && n.error_kind() == ErrorKind::kInterrupted) continue;
      if (!n.ok()) return with_context(patch.text() + ": " + name + ": ", n.error_value());
      if (n.value() == 0) break;
      bytes.append(buffer, n.value());
    }
    return bytes;
  }
  return Error{patch.text() + " has no " + name};
}

// The base id a patch names in its own description.
Result<std::string> patch_base_of(Platform& os, const Path& patch) {
  const std::string name = patch_description_entry();
  Result<std::string> bytes = package_entry(os, patch, name);
  // Whatever keeps the entry from being read, its absence included, is reported as the package not
  // being a patch.
  if (!bytes.ok()) return with_context("not a patch: ", bytes.error_value());
  Result<PatchDescription> description = parse_patch_description(bytes.value());
  if (!description.ok()) {
    return with_context(patch.text() + ": " + name + ": ", description.error_value());
  }
  return lower_hex(description.value().base);
}

// What a full package says of the build it installs. The order is empty when the marker gives
// none, and collect_feed then leaves the sequence unchecked against it.
struct BuildOf {
  std::string id;  // the digest of the marker the package ships
  std::optional<std::uint64_t> release_order;
};

// The build a full package installs.
Result<BuildOf> build_of(Platform& os, const Path& package) {
  const std::string name = build_entry(kInstallMarkerName);
  Result<std::string> bytes = package_entry(os, package, name);
  if (!bytes.ok()) return bytes.error_value();
  // The id is the digest of the marker's bytes exactly as packed, so a change of one byte in the
  // marker makes another build.
  Result<Sha256Digest> digest = sha256_of(bytes.value());
  if (!digest.ok()) return digest.error_value();
  return BuildOf{lower_hex(digest.value()), marker_release_order(bytes.value())};
}

Result<std::uint64_t> file_size(Platform& os, const Path& path) {
  Result<std::unique_ptr<File>> file = os.open_read(path);
  if (!file.ok()) return with_context("open " + path.text() + ": ", file.error_value());
  Result<std::uint64_t> size = file.value()->size();
  if (!size.ok()) return with_context("size of " + path.text() + ": ", size.error_value());
  return size.value();
}

// One package of the folder with its manifest, checked against each other and
// against the key that signs the feed.
Result<FeedEntry> entry_of(Platform& os, const Path& dir, const std::string& name,
                           const std::string& version, std::string_view public_key_pem) {
  const Path package = dir.join(name);
  Result<std::string> manifest_text = read_whole_file(os, dir.join(name + ".manifest"));
  if (!manifest_text.ok()) {
    return with_context("read " + name + ".manifest: ", manifest_text.error_value());
  }
  Result<Manifest> manifest = parse_manifest(manifest_text.value());
  if (!manifest.ok()) return with_context(name + ".manifest: ", manifest.error_value());
  const Manifest& m = manifest.value();
  // The version comes from the command's options and is also part of what the signature covers, so
  // a manifest left from another release is refused by name here, before the package is read.
  if (m.version != version) {
    return Error{name + ".manifest: version " + m.version + " is not " + version};
  }
  Result<std::string> sha256 = archive_sha256_hex(os, package);
  if (!sha256.ok()) return with_context("read " + package.text() + ": ", sha256.error_value());
  // This ties the signature to the package's bytes. The signature checked below covers the
  // manifest's digest, and without this comparison it would say nothing about the file that lies
  // in the folder.
  if (sha256.value() != m.sha256) {
    return Error{name + ": sha256 " + sha256.value() + " is not the manifest's " + m.sha256};
  }
  Status signature = verify_manifest_signature_with_key(nullptr, public_key_pem, m.version,
                                                        m.filename, m.sha256, m.signature_hex);
  if (!signature.ok()) {
    return Error{name + ".manifest: not signed by the feed's key: " + signature.error()};
  }
  Result<std::uint64_t> size = file_size(os, package);
  if (!size.ok()) return size.error_value();
  // The base stays empty here. collect_feed fills it in for patches, and verify_feed_command tells
  // a patch from the full package by it.
  return FeedEntry{"", size.value(), m.sha256, m.filename, m.signature_hex, name};
}

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string utc_text(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // Fills the caller's own tm instead of a shared one. The text has 23 characters for a four-digit
  // year, 0 giving "1970-01-01 00:00:00 UTC", and fits the buffer.
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

}  // namespace

// Gathers the feed for one version from the releases folder. The full package comes first because
// the patches' sizes are weighed against it. A package that fails its checks fails the whole feed,
// while a sound patch that is merely too large is left out. left_out may be null, and such patches
// are then dropped without a note.
Result<Feed> collect_feed(Platform& os, const FeedOptions& options, std::string_view public_key_pem,
                          std::vector<std::string>* left_out) {
  const Path dir(options.releases_dir);
  Feed feed;
  feed.version = options.version;
  const std::string full_name = "update-" + options.version + ".zip";
  Result<FeedEntry> full = entry_of(os, dir, full_name, options.version, public_key_pem);
  if (!full.ok()) return full.error_value();
  feed.full = full.value();
  Result<BuildOf> build = build_of(os, dir.join(full_name));
  if (!build.ok()) return build.error_value();
  feed.build = build.value().id;

  Result<std::vector<DirEntry>> listing = os.list_directory(dir);
  if (!listing.ok()) return with_context("list " + dir.text() + ": ", listing.error_value());
  std::vector<std::string> patches;
  const std::string suffix = "-" + options.version + ".zip";
  for (const DirEntry& e : listing.value()) {
    // The length test comes before the compare, whose start would wrap for a name shorter than the
    // suffix. It also asks for something between prefix and suffix: for version 1.4, the suffix
    // "-1.4.zip" has 8 characters, so "patch-1.3-1.4.zip" with 17 passes, and "patch-1.4.zip" with
    // 13, where both would share one dash, does not.
    if (e.kind == EntryKind::kFile && e.name.rfind("patch-", 0) == 0 &&
        e.name.size() > suffix.size() + 6 &&
        e.name.compare(e.name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      patches.push_back(e.name);
    }
  }
  // Sorted so that neither the feed's text nor the first error reported depends on the order in
  // which the platform lists the folder.
  std::sort(patches.begin(), patches.end());
  for (const std::string& name : patches) {
    Result<FeedEntry> patch = entry_of(os, dir, name, options.version, public_key_pem);
    if (!patch.ok()) return patch.error_value();
    Result<std::string> base = patch_base_of(os, dir.join(name));
    if (!base.ok()) return base.error_value();
    patch.value().base = base.value();
    // The client takes the smaller download; a patch that is not smaller
    // would only be fetched for nothing by an older client.
    if (patch.value().size >= feed.full.size) {
      if (left_out) {
        left_out->push_back(name + " (" + std::to_string(patch.value().size) +
                            " bytes) is not smaller than " + full_name + " (" +
                            std::to_string(feed.full.size) +
                            " bytes): left out, its players download the full package");
      }
      continue;
    }
    feed.patches.push_back(patch.value());
  }
  // The clock is read once, so a default sequence and a default expiry start from the same second:
  // at 1000 with 600 seconds of validity, the sequence is 1000 and the expiry 1600. A sequence
  // taken from the clock rises from run to run without anyone keeping count.
  const std::int64_t now = options.now ? *options.now : unix_now();
  feed.sequence = options.sequence ? *options.sequence : static_cast<std::uint64_t>(now);
  feed.expires = options.expires_at ? *options.expires_at : now + options.valid_for_seconds;
  const std::optional<std::uint64_t>& order = build.value().release_order;
  // A sequence equal to the release order passes. A package packed without an order sets no lower
  // bound.
  if (order && feed.sequence < *order) {
    return Error{"sequence " + std::to_string(feed.sequence) + " is below the release order " +
                 std::to_string(*order) + " that " + full_name +
                 " was packed with: games with that build installed would refuse the feed"};
  }
  // Catches a given expiry already past as well as a validity of zero or less, since either puts
  // the expiry at or before now.
  if (feed.expires <= now)
    return Error{"the feed would expire at once (" + utc_text(feed.expires) + ")"};
  Status checked = check_feed(feed);
  if (!checked.ok()) return with_context("feed: ", checked.error_value());
  return feed;
}

// Tells a feed by its first line alone, in either format; the rest is not read or checked. A file
// that cannot be opened, or that is shorter than the header line, is no feed.
bool looks_like_feed(Platform& os, const std::string& path) {
  Result<std::unique_ptr<File>> file = os.open_read(Path(path));
  if (!file.ok()) return false;
  static_assert(sizeof kFeedHeader == sizeof kFeed2Header);
  // sizeof counts the header's terminating null, which leaves exactly the one byte needed for the
  // newline. The assertion above lets one buffer and one read serve both headers.
  char head[sizeof kFeedHeader] = {};
  Result<std::size_t> n = file.value()->read(head, sizeof head);
  const std::string_view text(head, sizeof head);
  return n.ok() && n.value() == sizeof head &&
         (text == std::string(kFeedHeader) + "\n" || text == std::string(kFeed2Header) + "\n");
}

std::string feed2_output(const FeedOptions& options) {
  // An output given by the user is taken as it is. Otherwise a channel other than stable gets its
  // name added to the file's, so that the channels' feeds do not overwrite each other in one
  // folder.
  if (options.output2) return *options.output2;
  std::string name = kDefaultFeed2Stem;
  if (options.channel != "stable") name += "-" + options.channel;
  return Path(options.releases_dir).join(name + ".txt").text();
}

namespace {

// One feed file to write: its path and its text, once checked and signed.
struct FeedFile {
  Path output;
  Feed feed;
  // Empty until feed_command has checked and signed the feed.
  std::string text;
};

// Takes either separator, whatever the platform: "out/feed.txt" gives "out", and a bare name gives
// the current folder.
std::string folder_of(const std::string& file) {
  const std::size_t slash = file.find_last_of("/\\");
  return slash == std::string::npos ? "." : file.substr(0, slash);
}

// Refuses an output that is not at the top of the releases folder: the paths
// a feed names are relative to it.
Status check_output_folder(Platform& os, const FeedOptions& options, const Path& output) {
  // The same folder, however it is spelled: compare identities.
  Result<FileId> releases_id = os.file_id(Path(options.releases_dir));
  // It is the folder that is looked up, not the feed, which need not exist yet. A folder that
  // cannot be looked up is refused like a wrong one.
  Result<FileId> feed_dir_id = os.file_id(Path(folder_of(output.text())));
  if (!releases_id.ok()) return Error{options.releases_dir + ": " + releases_id.error()};
  if (!feed_dir_id.ok() || !(feed_dir_id.value() == releases_id.value())) {
    return Error{"the feed must be written at the top of " + options.releases_dir +
                 " (the paths it names are relative to it)"};
  }
  return success();
}

// Refuses to replace a feed of a sequence not below the new one.
Status check_old_sequence(Platform& os, const Path& output, const Feed& feed) {
  if (!is_regular_file(os, output)) return success();
  Result<std::string> old_text = read_whole_file(os, output);
  // An old file that cannot be read, or below does not parse as a feed, does not block the new
  // one. An equal sequence does: over a feed of sequence 160, a new 160 is refused and 161 passes.
  if (!old_text.ok()) return success();
  Result<SignedFeed> old = parse_feed_file(old_text.value());
  if (old.ok() && old.value().feed.sequence >= feed.sequence) {
    return Error{"sequence " + std::to_string(feed.sequence) + " is not above " +
                 std::to_string(old.value().feed.sequence) + " of the feed already at " +
                 output.text() + ": games refuse a feed older than one they accepted"};
  }
  return success();
}

// The format 1 feed at `output` when it is one this key signed.
std::optional<Feed> renewable_feed(Platform& os, const Path& output, std::string_view public_key) {
  if (!is_regular_file(os, output)) return std::nullopt;
  Result<std::string> text = read_whole_file(os, output);
  if (!text.ok()) return std::nullopt;
  // The key is proved before the feed is taken up, because the caller signs the renewed feed
  // again: without this, content the key never signed would come out with its signature. Each
  // failure gives no feed, and the caller then leaves the file as it is.
  Result<Feed> feed = verify_feed_file(text.value(), public_key);
  if (!feed.ok() || feed.value().format != 1) return std::nullopt;
  return feed.value();
}

}  // namespace

// Makes the feed files of one release and gives the exit code, 0 when all are written and 1 on any
// refusal. The checks run from cheap to costly: names and folders first, then the key, then the
// packages, whose digests need them read whole.
int feed_command(Platform& os, const FeedOptions& options, std::ostream& out, std::ostream& err) {
  auto fail = [&err](const std::string& why) {
    err << "brackmoss-publish feed: " << why << "\n";
    return 1;
  };
  // Must come before feed2_output, which puts the channel into a file name.
  if (!is_channel_name(options.channel)) {
    return fail("channel " + options.channel + " is not 1 to 32 of a-z, 0-9, - and _");
  }
  const Path output1 =
      options.output ? Path(*options.output) : Path(options.releases_dir).join(kDefaultFeedName);
  const Path output2(feed2_output(options));
  for (const Path* output : {&output1, &output2}) {
    // Without format 1 its output is not written, so it does not matter where that path lies.
    if (output == &output1 && !options.format1) continue;
    Status fits = check_output_folder(os, options, *output);
    if (!fits.ok()) return fail(fits.error());
  }
  // Format 1 is written after format 2 and would replace it.
  if (options.format1 && output1.text() == output2.text()) {
    return fail("format 1 and format 2 would both be written to " + output1.text());
  }
  Result<std::string> key_text = read_key_text(os, options.key);
  if (!key_text.ok()) return fail(key_text.error());
  Result<OwnedKey> key = parse_private_key(os, key_text.value(), options.passphrase);
  if (!key.ok()) return fail("key from " + options.key.describe() + ": " + key.error());
  // The public key is derived from the private one, so the packages' manifests must carry
  // signatures of the very key that signs the feed.
  Result<std::string> public_key = public_pem(key.value().get());
  if (!public_key.ok()) return fail(public_key.error());

  std::vector<std::string> left_out;
  Result<Feed> collected = collect_feed(os, options, public_key.value(), &left_out);
  if (!collected.ok()) return fail(collected.error());
  for (const std::string& note : left_out)
    err << "brackmoss-publish feed: warning: " << note << "\n";

  std::vector<FeedFile> files;
  // A copy, so that the fields set below stay out of the collected feed, which format 1 takes
  // unchanged.
  Feed two = collected.value();
  two.format = 2;
  two.channel = options.channel;
  two.rollout = options.rollout;
  two.min_version = options.min_version;
  two.critical = options.critical;
  two.notes = options.notes;
  two.mirrors = options.mirrors;
  // collect_feed checked the feed before the channel, rollout, mirrors and the other format 2
  // fields were set, so it is checked again with them.
  Status checked = check_feed(two);
  if (!checked.ok()) return fail("feed: " + checked.error());
  files.push_back({output2, two, ""});
  if (options.format1 && options.rollout < kWholeRollout) {
    // Its games stay on the release it names; renewed with this feed's
    // sequence and expiry, it does not expire under them while the rollout
    // lasts.
    std::optional<Feed> renewed = renewable_feed(os, output1, public_key.value());
    err << "brackmoss-publish feed: " << output1.text()
        << (renewed ? " renewed with its release " + renewed->version : " left as it is")
        << ": format 1 cannot hold a rollout, its games take the release once the rollout is at "
           "100 %\n";
    if (renewed) {
      // The version and packages stay those of the old feed; the sequence and expiry become the
      // same as the format 2 file's. The new sequence must still be above the one just read from
      // this path, which the loop below checks.
      renewed->sequence = collected.value().sequence;
      renewed->expires = collected.value().expires;
      files.push_back({output1, *renewed, ""});
    }
  } else if (options.format1) {
    files.push_back({output1, collected.value(), ""});
  }
  // Every file checked and signed before any is written: a refusal writes
  // nothing.
  for (FeedFile& file : files) {
    // Each file is held against the feed at its own path, as the two may have been left at
    // different sequences by earlier runs.
    Status fits = check_old_sequence(os, file.output, file.feed);
    if (!fits.ok()) return fail(fits.error());
    Result<std::string> signature = sign_text(key.value().get(), feed_signed_text(file.feed));
    if (!signature.ok()) return fail(signature.error());
    file.text = feed_file_text(file.feed, signature.value());
  }
  // A failed write ends the command, and a file written before it stays. Format 2 stands first in
  // the list, so it is the one that can be there without the other.
  for (const FeedFile& file : files) {
    Result<std::uint64_t> written = write_through_partial(os, file.output, [&file](File& f) {
      Status all = write_all(f, file.text.data(), file.text.size());
      if (!all.ok()) return Result<std::uint64_t>(all.error_value());
      return Result<std::uint64_t>(file.text.size());
    });
    if (!written.ok()) return fail("write " + file.output.text() + ": " + written.error());
    const Feed& feed = file.feed;
    out << file.output.text() << ": ";
    if (feed.format == 2) {
      out << "format 2, channel " << feed.channel << ", rollout " << rollout_text(feed.rollout)
          << " %, ";
    }
    out << "version " << feed.version << ", sequence " << feed.sequence << ", expires "
        << utc_text(feed.expires) << ", full " << feed.full.path << " and " << feed.patches.size()
        << " patch" << (feed.patches.size() == 1 ? "" : "es") << "\n";
  }
  return 0;
}

// Checks a feed and the packages it names and gives the exit code, 0 only when no problem is
// found. The caller passes the time, so a feed can be judged for another moment than the present.
int verify_feed_command(Platform& os, const std::string& feed_path, std::string_view public_key_pem,
                        std::int64_t now, std::ostream& out, std::ostream& err) {
  Result<std::string> text = read_whole_file(os, Path(feed_path));
  if (!text.ok()) {
    err << "brackmoss-publish verify: read " << feed_path << ": " << text.error() << "\n";
    return 1;
  }
  std::vector<std::string> problems;
  Result<SignedFeed> parsed = parse_feed_file(text.value());
  // A feed that does not parse ends the check at once, since there are no entries to go on with.
  // Problems found after this point are gathered and printed together.
  if (!parsed.ok()) {
    out << "feed " << feed_path << ": NOT SOUND\n  " << parsed.error() << "\n";
    return 1;
  }
  const Feed& feed = parsed.value().feed;
  // The signature is checked over the signed text that parsing gave back, not over a text built
  // anew from the fields.
  Status signature = verify_text_signature_with_key(public_key_pem, parsed.value().signed_text,
                                                    parsed.value().signature_hex);
  if (!signature.ok()) problems.push_back("feed " + signature.error() + " under this key");
  if (feed.expires <= now) problems.push_back("expired at " + utc_text(feed.expires));
  std::string dir = feed_path;
  const std::size_t slash = dir.find_last_of("/\\");
  dir = slash == std::string::npos ? "." : dir.substr(0, slash);
  // The full package goes first, then the patches. The pointers refer into the parsed feed, which
  // must stay unchanged while the list is used.
  std::vector<const FeedEntry*> entries = {&feed.full};
  for (const FeedEntry& patch : feed.patches) entries.push_back(&patch);
  for (const FeedEntry* e : entries) {
    const Path file = Path(dir).join(e->path);
    Result<std::uint64_t> size = file_size(os, file);
    if (!size.ok()) {
      problems.push_back(size.error());
      // Without a readable file the checks below would only repeat the same failure. A wrong size
      // does not skip them, so one package can add several problems.
      continue;
    }
    if (size.value() != e->size) {
      problems.push_back(e->path + ": " + std::to_string(size.value()) + " bytes, the feed says " +
                         std::to_string(e->size));
    }
    Result<std::string> sha256 = archive_sha256_hex(os, file);
    // A package that cannot be read through to its end is reported as differing too.
    if (!sha256.ok() || sha256.value() != e->sha256) {
      problems.push_back(e->path + ": sha256 differs from the feed's");
    }
    // The manifest file itself is not read: the feed carries the name, digest and signature, and
    // with the feed's version these are all the check needs.
    Status manifest = verify_manifest_signature_with_key(nullptr, public_key_pem, feed.version,
                                                         e->filename, e->sha256, e->signature_hex);
    if (!manifest.ok()) problems.push_back(e->path + ": manifest " + manifest.error());
    // Only patches name a base. The one inside the package must match the feed's, or the feed
    // would offer the patch for a build it was not made from.
    if (!e->base.empty()) {
      Result<std::string> base = patch_base_of(os, file);
      if (!base.ok()) {
        problems.push_back(base.error());
      } else if (base.value() != e->base) {
        problems.push_back(e->path + ": the patch's base " + base.value() + " is not the feed's");
      }
    }
  }
  out << "feed " << feed_path << ": ";
  if (feed.format == 2) {
    out << "format 2, channel " << feed.channel << ", rollout " << rollout_text(feed.rollout)
        << " %, ";
  }
  // The count includes the full package: a feed with three patches says 4 packages.
  out << "version " << feed.version << ", sequence " << feed.sequence << ", expires "
      << utc_text(feed.expires) << ", " << entries.size()
      << " packages: " << (problems.empty() ? "sound" : "NOT SOUND") << "\n";
  for (const std::string& p : problems) out << "  " << p << "\n";
  return problems.empty() ? 0 : 1;
}

}  // namespace bm::publish
