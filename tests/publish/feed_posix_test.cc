#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <string>

#include "package/archive_layout.h"
#include "package/marker_format.h"
#include "publish/feed.h"
#include "support/capture.h"
#include "support/releases_posix.h"
#include "support/test_util.h"
#include "verify/feed.h"
#include "verify/signature.h"

namespace bm::publish {
namespace {

using test::read_file;
using test::real_os;
using test::write_file;

struct FeedRun {
  int code;
  std::string out;
  std::string err;
};

// The feed command on 2.0 of the releases in `releases_dir`, signed with the
// key file `key`.
FeedRun run_feed(const Path& releases_dir, const Path& key, FeedOptions options) {
  options.releases_dir = releases_dir.text();
  options.version = "2.0";
  options.key.file = key.text();
  std::ostringstream out;
  std::ostringstream err;
  const int code = feed_command(real_os(), options, out, err);
  return {code, out.str(), err.str()};
}

// A feed of format 1 with a full package and one patch.
Feed sample_feed() {
  Feed feed;
  feed.sequence = 7;
  feed.expires = 2000000000;
  feed.version = "2.0";
  feed.build = std::string(64, 'e');
  feed.full = {"", 10, std::string(64, 'a'), "u.zip", "ab", "u.zip"};
  feed.patches.push_back({std::string(64, 'b'), 5, std::string(64, 'c'), "p.zip", "cd", "p/p.zip"});
  return feed;
}

// `text` with its first `from` made `to`, read as a feed signed with the
// development key.
Result<Feed> verify_edited(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return verify_feed_file(text, test::dev_public_key());
}

class FeedTest : public ::testing::Test {
 protected:
  int verify(const Path& feed, const std::string& key, std::string* report = nullptr,
             std::int64_t now = std::time(nullptr)) {
    std::ostringstream out;
    std::ostringstream err;
    const int code = verify_feed_command(real_os(), feed.text(), key, now, out, err);
    if (report) *report = out.str() + err.str();
    return code;
  }
  int publish(const FeedOptions& options, std::string* err_text = nullptr) {
    const FeedRun run = run_feed(r_.dir, tmp_ / "key.pem", options);
    if (err_text) *err_text = run.err;
    return run.code;
  }

  test::TempDir tmp_;
  test::Releases r_ = test::make_releases(tmp_.path());
};

// The feed names 2.0's full package and the patch for 1.0's installed build
// with the manifests' fields, and passes the release gate.
TEST_F(FeedTest, NamesTheFullPackageAndThePatchForItsBase) {
  const Feed& feed = r_.feed_content;
  EXPECT_EQ(feed.version, "2.0");
  EXPECT_EQ(feed.sequence, 100u);
  EXPECT_EQ(feed.build, r_.v2_id);
  EXPECT_EQ(feed.full.path, "update-2.0.zip");
  EXPECT_EQ(feed.full.size, read_file(r_.dir.join("update-2.0.zip")).size());
  ASSERT_EQ(feed.patches.size(), 1u);
  EXPECT_EQ(feed.patches[0].path, "patch-1.0-2.0.zip");
  EXPECT_EQ(feed.patches[0].base, r_.v1_id);
  EXPECT_LT(feed.patches[0].size, feed.full.size);
  for (const FeedEntry* e : {&feed.full, &feed.patches[0]}) {
    EXPECT_TRUE(verify_manifest_signature_with_key(nullptr, test::dev_public_key(), feed.version,
                                                   e->filename, e->sha256, e->signature_hex)
                    .ok());
  }
  const std::int64_t in_14_days = std::time(nullptr) + 14 * 24 * 3600;
  EXPECT_NEAR(static_cast<double>(feed.expires), static_cast<double>(in_14_days), 60);

  std::string report;
  EXPECT_EQ(verify(r_.feed, test::dev_public_key(), &report), 0) << report;
  EXPECT_TRUE(verify_feed_file(read_file(r_.feed), test::dev_public_key()).ok());
}

// The gate lists what is wrong: another key, a package changed after the
// feed, an expired feed.
TEST_F(FeedTest, VerifyListsEveryProblem) {
  std::string report;
  write_file(tmp_ / "other.pem", test::other_private_key());
  const test::Captured pub =
      test::run_shell("openssl pkey -pubout -in '" + (tmp_ / "other.pem").text() + "'");
  ASSERT_EQ(pub.code, 0);
  EXPECT_EQ(verify(r_.feed, pub.out, &report), 1);
  EXPECT_NE(report.find("feed signature INVALID under this key"), std::string::npos) << report;

  EXPECT_EQ(verify(r_.feed, test::dev_public_key(), &report, r_.feed_content.expires), 1);
  EXPECT_NE(report.find("expired at"), std::string::npos) << report;

  std::string patch = read_file(r_.dir.join("patch-1.0-2.0.zip"));
  patch[10] = static_cast<char>(~patch[10]);
  write_file(r_.dir.join("patch-1.0-2.0.zip"), patch);
  EXPECT_EQ(verify(r_.feed, test::dev_public_key(), &report), 1);
  EXPECT_NE(report.find("patch-1.0-2.0.zip: sha256 differs"), std::string::npos) << report;
}

// Format 2 is written beside format 1 with the same release; format 1 is
// the text a format 1 writer makes of it, with nothing of format 2.
TEST_F(FeedTest, WritesFormat2BesideFormat1) {
  const std::string text1 = read_file(r_.feed);
  Result<SignedFeed> one = parse_feed_file(text1);
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one.value().feed.format, 1);
  EXPECT_EQ(text1, feed_file_text(one.value().feed, one.value().signature_hex));
  EXPECT_EQ(text1.find("channel"), std::string::npos);
  EXPECT_EQ(text1.find("rollout"), std::string::npos);

  Result<Feed> two = verify_feed_file(read_file(r_.feed2), test::dev_public_key());
  ASSERT_TRUE(two.ok()) << two.error();
  EXPECT_EQ(two.value().format, 2);
  EXPECT_EQ(two.value().channel, "stable");
  EXPECT_EQ(two.value().rollout, kWholeRollout);
  Feed same = two.value();
  same.format = 1;
  same.channel.clear();
  EXPECT_EQ(same, one.value().feed);
  std::string report;
  EXPECT_EQ(verify(r_.feed2, test::dev_public_key(), &report), 0) << report;
  EXPECT_NE(report.find(": format 2, channel stable, rollout 100 %, version 2.0"),
            std::string::npos)
      << report;
}

// A staged rollout of a beta with all of format 2's fields. Format 1, which
// cannot hold a rollout, keeps the release it named (1.0 here), renewed with
// each feed's sequence and expiry so that it does not expire under its games
// while the rollout lasts; a halt is the next feed at 0 %; a feed with a
// lower sequence is refused; at 100 % format 1 names the release too.
TEST_F(FeedTest, ARolloutKeepsFormat1OnItsReleaseAndAHaltFollows) {
  FeedOptions old_release;
  old_release.releases_dir = r_.dir.text();
  old_release.version = "1.0";
  old_release.sequence = 100;
  Result<Feed> one = collect_feed(real_os(), old_release, test::dev_public_key());
  ASSERT_TRUE(one.ok()) << one.error();
  write_file(r_.feed, test::signed_feed_text(one.value(), test::dev_private_key()));
  const auto format1 = [&] {
    Result<Feed> read = verify_feed_file(read_file(r_.feed), test::dev_public_key());
    EXPECT_TRUE(read.ok()) << read.error();
    return read.ok() ? read.value() : Feed{};
  };
  // The 1.0 feed, as renewed at `sequence`.
  const auto renewed = [&](std::uint64_t sequence, std::int64_t expires) {
    Feed feed = one.value();
    feed.sequence = sequence;
    feed.expires = expires;
    return feed;
  };

  FeedOptions options;
  options.sequence = 101;
  options.channel = "beta";
  options.rollout = 2500;
  options.min_version = "1.5";
  options.critical = true;
  options.notes = "https://example.com/patch-notes/2.0";
  std::string err;
  ASSERT_EQ(publish(options, &err), 0) << err;
  EXPECT_NE(err.find("brackmoss-feed.txt renewed with its release 1.0: format 1 cannot hold a "
                     "rollout"),
            std::string::npos)
      << err;
  const Path beta = r_.dir.join("brackmoss-feed2-beta.txt");
  Result<Feed> read = verify_feed_file(read_file(beta), test::dev_public_key());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value().channel, "beta");
  EXPECT_EQ(read.value().rollout, 2500u);
  EXPECT_EQ(read.value().min_version, "1.5");
  EXPECT_TRUE(read.value().critical);
  EXPECT_EQ(read.value().notes, "https://example.com/patch-notes/2.0");
  EXPECT_EQ(read.value().full, r_.feed_content.full);
  EXPECT_EQ(read.value().patches, r_.feed_content.patches);
  EXPECT_EQ(format1(), renewed(101, read.value().expires));

  options.rollout = 0;
  options.sequence = 102;
  ASSERT_EQ(publish(options, &err), 0) << err;
  read = verify_feed_file(read_file(beta), test::dev_public_key());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value().rollout, 0u);
  EXPECT_EQ(read.value().sequence, 102u);
  EXPECT_EQ(format1(), renewed(102, read.value().expires));

  options.sequence = 101;
  EXPECT_EQ(publish(options, &err), 1);
  EXPECT_NE(err.find("sequence 101 is not above 102 of the feed already at"), std::string::npos)
      << err;

  // A format 1 file this key did not sign is no release of the studio's:
  // left as it is.
  const std::string foreign = test::signed_feed_text(one.value(), test::other_private_key());
  write_file(r_.feed, foreign);
  options.sequence = 103;
  ASSERT_EQ(publish(options, &err), 0) << err;
  EXPECT_NE(err.find("brackmoss-feed.txt left as it is"), std::string::npos) << err;
  EXPECT_TRUE(read_file(r_.feed) == foreign);
  write_file(r_.feed,
             test::signed_feed_text(renewed(103, one.value().expires), test::dev_private_key()));

  // The whole release reaches format 1, unless the studio stops it.
  options.rollout = kWholeRollout;
  options.sequence = 104;
  options.format1 = false;
  ASSERT_EQ(publish(options, &err), 0) << err;
  EXPECT_EQ(format1().sequence, 103u);
  options.format1 = true;
  options.sequence = 105;
  options.min_version.clear();
  options.critical = false;
  options.notes.clear();
  ASSERT_EQ(publish(options, &err), 0) << err;
  EXPECT_EQ(format1().version, "2.0");
  EXPECT_EQ(format1().sequence, 105u);

  options.channel = "Beta";
  options.sequence = 106;
  EXPECT_EQ(publish(options, &err), 1);
  EXPECT_NE(err.find("channel Beta is not 1 to 32"), std::string::npos) << err;
  options.channel = "stable";
  options.output2 = r_.feed.text();
  EXPECT_EQ(publish(options, &err), 1);
  EXPECT_NE(err.find("format 1 and format 2 would both be written to"), std::string::npos) << err;
}

// A sequence that does not grow is refused, so a pipeline cannot publish a
// feed games would refuse; without one, the time in seconds is used.
TEST_F(FeedTest, SequenceMustGrow) {
  FeedOptions options;
  options.sequence = 100;
  std::string err;
  EXPECT_EQ(publish(options, &err), 1);
  EXPECT_NE(err.find("sequence 100 is not above 100"), std::string::npos) << err;

  options.sequence.reset();
  ASSERT_EQ(publish(options, &err), 0) << err;
  Result<SignedFeed> now = parse_feed_file(read_file(r_.feed));
  ASSERT_TRUE(now.ok());
  EXPECT_NEAR(static_cast<double>(now.value().feed.sequence),
              static_cast<double>(std::time(nullptr)), 60);

  options.expires_at = 1000;
  EXPECT_EQ(publish(options, &err), 1);
  EXPECT_NE(err.find("would expire at once"), std::string::npos) << err;
}

// A package whose manifest another key signed, or names another version, is
// never put into the feed.
TEST_F(FeedTest, RefusesAPackageItsManifestDoesNotMatch) {
  std::string manifest = read_file(r_.dir.join("patch-1.0-2.0.zip.manifest"));
  manifest.replace(manifest.find("version=2.0"), 11, "version=2.1");
  write_file(r_.dir.join("patch-1.0-2.0.zip.manifest"), manifest);
  std::string err;
  FeedOptions options;
  options.sequence = 101;
  EXPECT_EQ(publish(options, &err), 1);
  EXPECT_NE(err.find("patch-1.0-2.0.zip.manifest: version 2.1 is not 2.0"), std::string::npos)
      << err;

  options.output = (tmp_ / "feed.txt").text();
  EXPECT_EQ(publish(options, &err), 1);
  EXPECT_NE(err.find("must be written at the top of"), std::string::npos) << err;
}

// The release order 2.0 was packed with rides in its marker (so in its
// build id) and bounds the feed's sequence from below: a feed games with 2.0
// installed would refuse is never written.
TEST(FeedReleaseOrderTest, TheSequenceIsNeverBelowTheReleaseOrder) {
  test::TempDir tmp;
  const test::Releases r = test::make_releases(tmp.path(), 1 << 16, 50);
  const std::string marker = test::zip_entry(r.dir.join("update-2.0.zip"),
                                             std::string(kTopFolder) + "/" + kInstallMarkerName);
  EXPECT_EQ(marker_release_order(marker), 50u);
  EXPECT_EQ(r.feed_content.build, r.v2_id);
  ASSERT_TRUE(real_os().delete_file(r.feed).ok());
  ASSERT_TRUE(real_os().delete_file(r.feed2).ok());
  FeedOptions options;
  for (const std::uint64_t sequence : {49u, 50u}) {
    SCOPED_TRACE(sequence);
    options.sequence = sequence;
    const FeedRun run = run_feed(r.dir, tmp / "key.pem", options);
    if (sequence < 50) {
      EXPECT_EQ(run.code, 1);
      EXPECT_EQ(run.err,
                "brackmoss-publish feed: sequence 49 is below the release order 50 that "
                "update-2.0.zip was packed with: games with that build installed would refuse "
                "the feed\n");
    } else {
      EXPECT_EQ(run.code, 0) << run.err;
    }
  }
}

// A patch that is not smaller than the full package would be a download for
// nothing (a tiny build's patch carries more than its few bytes): the feed
// leaves it out and says so.
TEST(FeedPatchTest, LeavesOutAPatchNotSmallerThanTheFullPackage) {
  test::TempDir tmp;
  const test::Releases r = test::make_releases(tmp.path(), 16);
  const std::uint64_t full = read_file(r.dir.join("update-2.0.zip")).size();
  const std::uint64_t patch = read_file(r.dir.join("patch-1.0-2.0.zip")).size();
  ASSERT_GE(patch, full);
  EXPECT_TRUE(r.feed_content.patches.empty());
  FeedOptions options;
  options.sequence = 101;
  const FeedRun run = run_feed(r.dir, tmp / "key.pem", options);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "brackmoss-publish feed: warning: patch-1.0-2.0.zip (" +
                         std::to_string(patch) + " bytes) is not smaller than update-2.0.zip (" +
                         std::to_string(full) +
                         " bytes): left out, its players download the full package\n");
  EXPECT_NE(run.out.find("and 0 patches"), std::string::npos) << run.out;
}

// A package changed after its manifest was signed is never put into the
// feed: its digest is compared whole, and a changed byte keeps the length.
TEST_F(FeedTest, RefusesAPackageChangedAfterItsManifest) {
  for (const std::string name : {"update-2.0.zip", "patch-1.0-2.0.zip"}) {
    SCOPED_TRACE(name);
    const Path package = r_.dir.join(name);
    const std::string sound = read_file(package);
    std::string changed = sound;
    changed[changed.size() / 2] = static_cast<char>(~changed[changed.size() / 2]);
    write_file(package, changed);
    std::string err;
    FeedOptions options;
    options.sequence = 101;
    EXPECT_EQ(publish(options, &err), 1);
    EXPECT_NE(err.find(name + ": sha256 "), std::string::npos) << err;
    EXPECT_NE(err.find(" is not the manifest's "), std::string::npos) << err;
    write_file(package, sound);
  }
  std::string err;
  FeedOptions options;
  options.sequence = 101;
  EXPECT_EQ(publish(options, &err), 0) << err;
}

// Only the canonical text of a feed parses; a manifest's text is no feed, and
// a byte changed anywhere in the signed part fails the signature.
TEST(FeedFormatTest, ParsesOnlyTheCanonicalSignedText) {
  const Feed feed = sample_feed();
  const std::string text = test::signed_feed_text(feed, test::dev_private_key());
  Result<Feed> verified = verify_feed_file(text, test::dev_public_key());
  ASSERT_TRUE(verified.ok()) << verified.error();
  EXPECT_EQ(verified.value(), feed);

  const std::string kFullLine = "full\t10\t" + std::string(64, 'a') + "\tu.zip\tab\tu.zip\n";
  const std::string kPatchLine =
      "patch\t" + std::string(64, 'b') + "\t5\t" + std::string(64, 'c') + "\tp.zip\tcd\tp/p.zip\n";
  const struct {
    std::string from, to, error;
  } kCases[] = {
      {"brackmoss-feed 1", "brackmoss-feed 3", "not a feed"},
      // Format 1's lines under format 2's header lack what format 2 needs.
      {"brackmoss-feed 1", "brackmoss-feed 2", "feed has no channel line"},
      {"sequence\t7", "sequence\t07", "feed line 2: malformed"},
      {"expires\t2000000000", "expires\t-1", "expires is not a positive Unix time"},
      {"version\t2.0", "version\t2.0\tx", "feed line 4: malformed"},
      {"build\teee", "build\tEEE", "build is not 64 lower-case hex"},
      {"full\t10", "full\t1x", "feed line 6: malformed"},
      {"\tu.zip\n", "\t../u.zip\n", "path ../u.zip is not relative to the feed"},
      {"\tp/p.zip", "\t/p.zip", "is not relative to the feed"},
      {"\tp.zip\t", "\tp\\q.zip\t", "is not a plain file name"},
      {"patch\tbbbb", "patch\tBBBB", "base is not 64 lower-case hex digits"},
      {"\nsignature\t", "\nsignature\tzz", "signature line is not lower-case hex"},
      {"version\t2.0\n", "version\t2.0\nextra\t1\n", "feed line 5: malformed"},
      {"\nfull\t", "\nfull\t5\tx\nfull\t", "feed line 6: malformed"},
      {"version\t2.0", "version\t2.1", "feed signature INVALID"},
      // Sound lines in another order: the same feed, but not its one spelling.
      {kFullLine + kPatchLine, kPatchLine + kFullLine, "feed is not in canonical form"},
      // Two patches for one base, whatever their paths.
      {"\nsignature\t",
       "\npatch\t" + std::string(64, 'b') + "\t5\t" + std::string(64, 'c') +
           "\tp.zip\tcd\tq/other.zip\nsignature\t",
       "two patches for base"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.to);
    Result<Feed> refused = verify_edited(text, c.from, c.to);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find(c.error), std::string::npos) << refused.error();
  }
  EXPECT_FALSE(parse_feed_file(signed_manifest_text("2.0", "u.zip", std::string(64, 'a'))).ok());
  const std::string signed_part = feed_signed_text(feed);
  EXPECT_EQ(signed_part.substr(0, signed_part.find('\n', 17) + 1),
            "brackmoss-feed 1\nsequence\t7\n");
}

// The sample feed in format 2, with all of its fields.
Feed format2_feed() {
  Feed feed = sample_feed();
  feed.format = 2;
  feed.channel = "beta";
  feed.rollout = 2550;
  feed.min_version = "1.5";
  feed.critical = true;
  feed.notes = "https://example.com/notes/2.0 \xc3\xa9t\xc3\xa9";
  feed.mirrors = {"https://b.example.com/games/", "http://10.0.0.2:8080/"};
  return feed;
}

// Format 2 reads back every field it writes, skips a field it does not know
// wherever it stands (signed all the same), and refuses one whose name says a
// reader must know it, or a known field out of form, twice or out of place.
TEST(FeedFormat2Test, ReadsWhatItWritesAndGrowsWithoutBreakingReaders) {
  const std::string key = test::dev_public_key();
  const Feed feed = format2_feed();
  const std::string text = test::signed_feed_text(feed, test::dev_private_key());
  EXPECT_EQ(text.substr(0, text.find("\nsequence")), "brackmoss-feed 2\nchannel\tbeta");
  Result<Feed> verified = verify_feed_file(text, key);
  ASSERT_TRUE(verified.ok()) << verified.error();
  EXPECT_EQ(verified.value(), feed);

  // Fields a later publisher adds: each signed, so the signature is made anew.
  const struct {
    std::string after, line, error;
  } kCases[] = {
      {"channel\tbeta\n", "cdn-hint\tb.example.com\tpriority\t1\n", ""},
      {"rollout\t25.5\n", "rollout-wave\t3\n", ""},
      {"\tp/p.zip\n", "x-studio-build\t4711\n", ""},
      {"\tu.zip\n", "x\t1\nx\t2\n", ""},  // unknown names may repeat
      {"channel\tbeta\n", "!delta-format\t4\n",
       "feed line 3: the feed needs !delta-format, which this reader does not know; refusing"},
      {"channel\tbeta\n", "Mirror\tx\n", "feed line 3: malformed"},
      {"channel\tbeta\n", "cdn-hint\n", "feed line 3: malformed"},
      {"channel\tbeta\n", "cdn-hint\t\tx\n", "feed line 3: malformed"},
      {"channel\tbeta\n", "cdn-hint\tx\r\n", "feed line 3: malformed"},
      {"channel\tbeta\n", "channel\tbeta\n", "feed line 3: malformed"},
      {"channel\tbeta\n", "critical\tyes\n", "feed line 10: malformed: critical"},
      {"channel\tbeta\n", "-x\t1\n", "feed line 3: malformed"},
      {"channel\tbeta\n", "signature\tab\n", "feed line 3: malformed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    std::string body = feed_signed_text(feed);
    const std::size_t at = body.find(c.after);
    ASSERT_NE(at, std::string::npos);
    body.insert(at + c.after.size(), c.line);
    Result<std::string> signature = test::sign_text_with(body, test::dev_private_key());
    ASSERT_TRUE(signature.ok()) << signature.error();
    const std::string grown = body + "signature\t" + signature.value() + "\n";
    Result<Feed> read = verify_feed_file(grown, key);
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(read.value(), feed);
      Result<SignedFeed> parsed = parse_feed_file(grown);
      ASSERT_TRUE(parsed.ok());
      EXPECT_FALSE(parsed.value().skipped.empty());
      // The skipped line is covered too: changing it breaks the signature.
      std::string changed = grown;
      changed[changed.find(c.line) + 1] ^= 1;
      EXPECT_FALSE(verify_feed_file(changed, key).ok());
      continue;
    }
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().substr(0, c.error.size()), c.error) << read.error();
  }
}

// A known format 2 field out of form names what is wrong.
TEST(FeedFormat2Test, RefusesAKnownFieldOutOfForm) {
  const std::string text = test::signed_feed_text(format2_feed(), test::dev_private_key());
  const struct {
    std::string from, to, error;
  } kCases[] = {
      {"rollout\t25.5", "rollout\t100.01", "feed line 7: malformed"},
      {"rollout\t25.5", "rollout\t25.50", "feed is not in canonical form"},
      {"rollout\t25.5", "rollout\t025", "feed line 7: malformed"},
      {"rollout\t25.5\n", "", "feed has no rollout line"},
      {"channel\tbeta\n", "", "feed has no channel line"},
      {"channel\tbeta", "channel\tBeta", "feed: channel Beta is not 1 to 32"},
      {"critical\tyes", "critical\tno", "feed line 9: malformed"},
      {"critical\tyes", "critical\tyes\tyes", "feed line 9: malformed"},
      {"notes\thttps", "notes\t\xff", "feed: notes hold a tab, a line break or bytes"},
      {"notes\thttps", "notes\t" + std::string(1100, 'n'), "feed: notes are 1130 bytes"},
      {"rollout\t25.5\nmin-version\t1.5\n", "min-version\t1.5\nrollout\t25.5\n",
       "feed is not in canonical form"},
      {"full\t10", "full\t1x", "feed line 13: malformed"},
      {"mirror\thttps://b.example.com/games/", "mirror\tftp://b.example.com/",
       "feed: mirror ftp://b.example.com/ is not an http or https base URL ending in /"},
      {"mirror\thttp://10.0.0.2:8080/", "mirror\thttp://10.0.0.2:8080/x.zip",
       "feed: mirror http://10.0.0.2:8080/x.zip is not"},
      {"mirror\thttp://10.0.0.2:8080/", "mirror\thttp:///", "feed: mirror http:/// is not"},
      {"mirror\thttps://b.example.com/games/\nmirror\thttp://10.0.0.2:8080/\n", "",
       "feed signature INVALID"},
      {"\tu.zip\n", "\t../u.zip\n", "feed: full package: path ../u.zip is not relative"},
      {"version\t2.0", "version\t2.1", "feed signature INVALID"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.to.substr(0, 40));
    Result<Feed> refused = verify_edited(text, c.from, c.to);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().substr(0, c.error.size()), c.error) << refused.error();
  }
}

// A signature made for one format verifies no text of the other, even for the
// same release: what each covers starts with its own header line.
TEST(FeedFormat2Test, ASignatureOfOneFormatIsNoneOfTheOther) {
  const std::string key = test::dev_public_key();
  Feed two = format2_feed();
  two.rollout = kWholeRollout;
  two.min_version.clear();
  two.critical = false;
  two.notes.clear();
  two.mirrors.clear();
  Feed one = two;
  one.format = 1;
  one.channel.clear();
  ASSERT_TRUE(check_feed(one).ok());
  const std::string text1 = test::signed_feed_text(one, test::dev_private_key());
  const std::string text2 = test::signed_feed_text(two, test::dev_private_key());
  ASSERT_TRUE(verify_feed_file(text1, key).ok());
  ASSERT_TRUE(verify_feed_file(text2, key).ok());
  const auto signature_of = [](const std::string& text) {
    const std::size_t at = text.rfind("\nsignature\t") + 11;
    return text.substr(at, text.size() - at - 1);
  };
  const std::string sig1 = signature_of(text1);
  const std::string sig2 = signature_of(text2);
  ASSERT_NE(sig1, sig2);
  Result<Feed> two_with_one = verify_feed_file(feed_file_text(two, sig1), key);
  ASSERT_FALSE(two_with_one.ok());
  EXPECT_EQ(two_with_one.error(), "feed signature INVALID");
  Result<Feed> one_with_two = verify_feed_file(feed_file_text(one, sig2), key);
  ASSERT_FALSE(one_with_two.ok());
  EXPECT_EQ(one_with_two.error(), "feed signature INVALID");
  // Nor does a format 2 text pass for format 1 under the other header.
  std::string relabelled = text2;
  relabelled.replace(0, std::string(kFeed2Header).size(), kFeedHeader);
  EXPECT_FALSE(parse_feed_file(relabelled).ok());
  // Format 1 cannot carry what only format 2 holds.
  Feed beta1 = format2_feed();
  beta1.format = 1;
  beta1.channel.clear();
  EXPECT_EQ(check_feed(beta1).error(), "format 1 cannot hold a rollout");
}

TEST(FeedFormat2Test, RolloutTextBothWays) {
  const struct {
    const char* text;
    std::optional<std::uint32_t> hundredths;
    bool canonical;
  } kCases[] = {
      {"0", 0, true},
      {"100", 10000, true},
      {"5", 500, true},
      {"2.5", 250, true},
      {"0.05", 5, true},
      {"99.99", 9999, true},
      {"2.50", 250, false},
      {"100.0", 10000, false},
      {"100.01", std::nullopt, false},
      {"101", std::nullopt, false},
      {"05", std::nullopt, false},
      {"5.", std::nullopt, false},
      {".5", std::nullopt, false},
      {"5.123", std::nullopt, false},
      {"-1", std::nullopt, false},
      {"", std::nullopt, false},
      {"1e2", std::nullopt, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rollout(c.text), c.hundredths);
    if (c.hundredths) {
      EXPECT_EQ(rollout_text(*c.hundredths) == c.text, c.canonical);
    }
  }
}

}  // namespace
}  // namespace bm::publish
