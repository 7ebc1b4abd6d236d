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
  int publish(FeedOptions options, std::string* err_text = nullptr) {
    options.releases_dir = r_.dir.text();
    options.version = "2.0";
    options.key.file = (tmp_ / "key.pem").text();
    std::ostringstream out;
    std::ostringstream err;
    const int code = feed_command(real_os(), options, out, err);
    if (err_text) *err_text = err.str();
    return code;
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
  FeedOptions options;
  options.releases_dir = r.dir.text();
  options.version = "2.0";
  options.key.file = (tmp / "key.pem").text();
  for (const std::uint64_t sequence : {49u, 50u}) {
    SCOPED_TRACE(sequence);
    options.sequence = sequence;
    std::ostringstream out;
    std::ostringstream err;
    const int code = feed_command(real_os(), options, out, err);
    if (sequence < 50) {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(err.str(),
                "brackmoss-publish feed: sequence 49 is below the release order 50 that "
                "update-2.0.zip was packed with: games with that build installed would refuse "
                "the feed\n");
    } else {
      EXPECT_EQ(code, 0) << err.str();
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
  options.releases_dir = r.dir.text();
  options.version = "2.0";
  options.key.file = (tmp / "key.pem").text();
  options.sequence = 101;
  std::ostringstream out;
  std::ostringstream err;
  ASSERT_EQ(feed_command(real_os(), options, out, err), 0) << err.str();
  EXPECT_EQ(err.str(), "brackmoss-publish feed: warning: patch-1.0-2.0.zip (" +
                           std::to_string(patch) + " bytes) is not smaller than update-2.0.zip (" +
                           std::to_string(full) +
                           " bytes): left out, its players download the full package\n");
  EXPECT_NE(out.str().find("and 0 patches"), std::string::npos) << out.str();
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
  const std::string good = read_file(Path(std::string(BM_SOURCE_DIR) + "/keys/dev-public.pem"));
  Feed feed;
  feed.sequence = 7;
  feed.expires = 2000000000;
  feed.version = "2.0";
  feed.build = std::string(64, 'e');
  feed.full = {"", 10, std::string(64, 'a'), "u.zip", "ab", "u.zip"};
  feed.patches.push_back({std::string(64, 'b'), 5, std::string(64, 'c'), "p.zip", "cd", "p/p.zip"});
  const std::string text = test::signed_feed_text(feed, test::dev_private_key());
  Result<Feed> verified = verify_feed_file(text, good);
  ASSERT_TRUE(verified.ok()) << verified.error();
  EXPECT_EQ(verified.value(), feed);

  const std::string kFullLine = "full\t10\t" + std::string(64, 'a') + "\tu.zip\tab\tu.zip\n";
  const std::string kPatchLine =
      "patch\t" + std::string(64, 'b') + "\t5\t" + std::string(64, 'c') + "\tp.zip\tcd\tp/p.zip\n";
  const struct {
    std::string from, to, error;
  } kCases[] = {
      {"brackmoss-feed 1", "brackmoss-feed 2", "not a feed"},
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
    std::string bad = text;
    const std::size_t at = bad.find(c.from);
    ASSERT_NE(at, std::string::npos);
    bad.replace(at, c.from.size(), c.to);
    Result<Feed> refused = verify_feed_file(bad, good);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find(c.error), std::string::npos) << refused.error();
  }
  EXPECT_FALSE(parse_feed_file(signed_manifest_text("2.0", "u.zip", std::string(64, 'a'))).ok());
  const std::string signed_part = feed_signed_text(feed);
  EXPECT_EQ(signed_part.substr(0, signed_part.find('\n', 17) + 1),
            "brackmoss-feed 1\nsequence\t7\n");
}

}  // namespace
}  // namespace bm::publish
