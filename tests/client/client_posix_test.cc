// The client against nginx serving a published releases folder, with the
// faults a player's connection and machine bring.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "client/brackmoss_client.h"
#include "client/check.h"
#include "client/download.h"
#include "client/status.h"
#include "package/marker_format.h"
#include "support/capture.h"
#include "support/faulty_platform.h"
#include "support/nginx_posix.h"
#include "support/releases_posix.h"
#include "support/test_util.h"
#include "verify/digest.h"

namespace bm::client {
namespace {

using test::read_file;
using test::real_os;
using test::write_file;

constexpr std::uint64_t kMiB = 1 << 20;

std::unique_ptr<Http> system_http() {
  Result<std::unique_ptr<Http>> http = make_system_http();
  EXPECT_TRUE(http.ok());
  return std::move(http.value());
}

// The releases are signed with the development key; the key built in must
// be its public half for the calls that take no key of their own.
bool built_with_dev_key() { return read_file(Path(BM_PUBLIC_KEY_FILE)) == test::dev_public_key(); }

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The updater's log of a run on `install_dir` that ended with `last`.
std::string updater_log_of(const Path& install_dir, const std::string& last) {
  return "[updater start]\n  archive:     /tmp/a.zip\n  install_dir: " + install_dir.text() +
         "\n  version:     2.0\n" + last + "\n";
}

// An offer for a file of the served folder, as a check would make it.
Offer offer_for(const test::Nginx& server, const std::string& name, const std::string& bytes) {
  Offer offer;
  offer.kind = OfferKind::kFull;
  offer.version = "2.0";
  offer.entry.size = bytes.size();
  offer.entry.sha256 = lower_hex(sha256_of(bytes).value());
  offer.entry.filename = name;
  offer.entry.path = name;
  offer.url = server.url(name);
  return offer;
}

DownloadOptions quick(int attempts = 3) {
  DownloadOptions options;
  options.max_attempts = attempts;
  options.first_backoff_ms = 1;
  options.max_backoff_ms = 4;
  return options;
}

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    test::install_build(r_.v1_build, install_);
    config_.feed_url = server_.url("brackmoss-feed.txt");
    config_.install_dir = install_;
    config_.state_dir = tmp_ / "state";
    config_.download_dir = tmp_ / "downloads";
    config_.public_key_pem = test::dev_public_key();
    config_.updater_log = tmp_ / "brackmoss_updater.log";
  }

  Result<Offer> check() { return check_for_update(real_os(), *http_, config_, now()); }

  bmc_client* create_client() {
    return bmc_create(config_.feed_url.c_str(), install_.text().c_str(),
                      config_.state_dir.text().c_str(), config_.download_dir.text().c_str());
  }

  // A stand-in for the updater that writes its arguments to recorded_, one
  // a line, whole (by a rename) or not at all.
  void write_recorder() {
    write_file(recorder_, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                              recorded_.text() + ".tmp' && mv '" + recorded_.text() + ".tmp' '" +
                              recorded_.text() + "'\n");
    ASSERT_EQ(::chmod(recorder_.text().c_str(), 0755), 0);
  }
  // The arguments the stand-in was started with, once it has written them.
  std::vector<std::string> recorded_arguments() {
    for (int i = 0; i < 200 && !test::file_exists(recorded_); ++i) real_os().sleep_ms(25);
    return test::read_lines(recorded_);
  }

  // Replaces the served feed with `feed` signed by `key`.
  void serve_feed(const Feed& feed, const std::string& key = test::dev_private_key()) {
    write_file(r_.feed, test::signed_feed_text(feed, key));
  }

  test::TempDir tmp_;
  test::Releases r_ = test::make_releases(tmp_.path());
  test::Nginx server_{r_.dir,
                      "location /busy/ { return 503; }\n"
                      "location /slow/ { limit_rate 16m; }\n"};
  Path install_ = tmp_ / "game";
  ClientConfig config_;
  std::unique_ptr<Http> http_ = system_http();
  const Path recorder_ = tmp_ / "updater.sh";
  const Path recorded_ = tmp_ / "args.txt";
};

// The whole client side of an update over real HTTP: 1.0 is offered the
// patch for its build, downloads exactly its bytes, and 2.0 is up to date.
TEST_F(ClientTest, OffersThePatchForTheInstalledBuildAndDownloadsIt) {
  ASSERT_TRUE(server_.running());
  Result<Offer> offer = check();
  ASSERT_TRUE(offer.ok()) << offer.error();
  EXPECT_EQ(offer.value().kind, OfferKind::kPatch);
  EXPECT_EQ(offer.value().version, "2.0");
  EXPECT_EQ(offer.value().entry.base, r_.v1_id);
  EXPECT_EQ(offer.value().url, server_.url("patch-1.0-2.0.zip"));
  const std::string patch = read_file(r_.dir.join("patch-1.0-2.0.zip"));
  EXPECT_EQ(offer.value().entry.size, patch.size());

  std::uint64_t last_done = 0;
  DownloadOptions options = quick();
  options.progress = [&](std::uint64_t done, std::uint64_t total) {
    EXPECT_GE(done, last_done);
    EXPECT_EQ(total, patch.size());
    last_done = done;
  };
  Result<Downloaded> got =
      download_offer(real_os(), *http_, config_.download_dir, offer.value(), options);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(read_file(got.value().archive), patch);
  EXPECT_EQ(got.value().archive.text(), config_.download_dir.join("patch-1.0-2.0.zip").text());
  EXPECT_EQ(got.value().bytes_received, patch.size());
  EXPECT_EQ(last_done, patch.size());
  EXPECT_FALSE(test::file_exists(config_.download_dir.join("patch-1.0-2.0.zip.part")));

  // Installed 2.0: nothing to do.
  write_file(install_.join(kInstallMarkerName), read_file(r_.v2_build.join(kInstallMarkerName)));
  offer = check();
  ASSERT_TRUE(offer.ok()) << offer.error();
  EXPECT_EQ(offer.value().kind, OfferKind::kUpToDate);
}

// A build the feed has no patch for, or no marker at all, gets the full
// package; so does a build whose patch the updater refused, also once its
// log is gone.
TEST_F(ClientTest, FullPackageWhenNoPatchFitsOrTheUpdaterRefusedOne) {
  const struct {
    const char* what;
    std::optional<std::string> marker;
    std::optional<std::string> log_tail;
  } kCases[] = {
      {"patch for another base", std::string("brackmoss-install 2\n-\t-\t.brackmoss-install\n"),
       std::nullopt},
      {"no marker", std::nullopt, std::nullopt},
      {"updater refused the patch", read_file(r_.v1_build.join(kInstallMarkerName)),
       std::string("[updater failed] patch base file data/big.pak is missing or differs from "
                   "the base build; a full package is needed")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    (void)real_os().delete_file(install_.join(kInstallMarkerName));
    if (c.marker) write_file(install_.join(kInstallMarkerName), *c.marker);
    if (c.log_tail) write_file(*config_.updater_log, updater_log_of(install_, *c.log_tail));
    Result<Offer> offer = check();
    ASSERT_TRUE(offer.ok()) << offer.error();
    EXPECT_EQ(offer.value().kind, OfferKind::kFull);
    EXPECT_EQ(offer.value().entry.path, "update-2.0.zip");
    EXPECT_EQ(offer.value().url, server_.url("update-2.0.zip"));
  }
  // Remembered for this build after the log is gone or rewritten...
  write_file(*config_.updater_log, "[updater start]\n[updater ok]\n");
  Result<Offer> offer = check();
  ASSERT_TRUE(offer.ok());
  EXPECT_EQ(offer.value().kind, OfferKind::kFull);
  // ...and for this build only: another failure does not hold back patches.
  (void)real_os().delete_file(config_.state_dir.join(kFullNeededFileName));
  write_file(*config_.updater_log, updater_log_of(install_, "[updater failed] sha256 mismatch: x"));
  offer = check();
  ASSERT_TRUE(offer.ok());
  EXPECT_EQ(offer.value().kind, OfferKind::kPatch);
  // A refusal in a run on another installation sharing the log's folder
  // (another copy of the game) says nothing about this one; nor does a log
  // that is no regular file.
  const std::string refusal =
      "[updater failed] patch base file data/big.pak is missing or differs from the base build; "
      "a full package is needed";
  write_file(*config_.updater_log, updater_log_of(tmp_ / "game-copy", refusal));
  offer = check();
  ASSERT_TRUE(offer.ok());
  EXPECT_EQ(offer.value().kind, OfferKind::kPatch);
  write_file(tmp_ / "log-elsewhere", updater_log_of(install_, refusal));
  (void)real_os().delete_file(*config_.updater_log);
  ASSERT_EQ(::symlink((tmp_ / "log-elsewhere").text().c_str(), config_.updater_log->text().c_str()),
            0);
  offer = check();
  ASSERT_TRUE(offer.ok());
  EXPECT_EQ(offer.value().kind, OfferKind::kPatch);
  // The log's own lines between its first and last may be long.
  (void)real_os().delete_file(*config_.updater_log);
  write_file(*config_.updater_log,
             updater_log_of(install_, std::string(100000, 'x') + "\n" + refusal));
  offer = check();
  ASSERT_TRUE(offer.ok());
  EXPECT_EQ(offer.value().kind, OfferKind::kFull);
  // The same folder as another launcher may spell it counts all the same.
  (void)real_os().delete_file(config_.state_dir.join(kFullNeededFileName));
  std::string spelled = install_.text() + "/";
  std::transform(spelled.begin(), spelled.end(), spelled.begin(),
                 [](char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 32) : ch; });
  std::string log_text = updater_log_of(install_, refusal);
  log_text.replace(log_text.find(install_.text()), install_.text().size(), spelled);
  write_file(*config_.updater_log, log_text);
  offer = check();
  ASSERT_TRUE(offer.ok());
  EXPECT_EQ(offer.value().kind, OfferKind::kFull);
}

// No feed is accepted unless signed by the release key, not older than the
// last one accepted, and not expired; a refused feed leaves the remembered
// sequence as it was.
TEST_F(ClientTest, RefusesForeignReplayedAndExpiredFeeds) {
  ASSERT_TRUE(check().ok());
  EXPECT_EQ(read_file(config_.state_dir.join(kSequenceFileName)), "100\n");
  Feed feed = r_.feed_content;

  serve_feed(feed, test::other_private_key());
  Result<Offer> offer = check();
  ASSERT_FALSE(offer.ok());
  EXPECT_EQ(offer.error(), "refusing the feed: feed signature INVALID");

  feed.sequence = 99;
  serve_feed(feed);
  offer = check();
  ASSERT_FALSE(offer.ok());
  EXPECT_EQ(offer.error(),
            "refusing the feed: its sequence 99 is older than 100 accepted before (a replayed "
            "feed)");

  feed.sequence = 101;
  feed.expires = now() - 1;
  serve_feed(feed);
  offer = check();
  ASSERT_FALSE(offer.ok());
  EXPECT_NE(offer.error().find("refusing the feed: it expired at Unix time"), std::string::npos);
  EXPECT_NE(offer.error().find(" UTC)"), std::string::npos) << offer.error();
  EXPECT_EQ(read_file(config_.state_dir.join(kSequenceFileName)), "100\n");

  // The same sequence again is fine (the feed re-signed with a later
  // expiry, or fetched twice); a newer one moves the sequence on.
  feed.sequence = 100;
  feed.expires = now() + 3600;
  serve_feed(feed);
  offer = check();
  ASSERT_TRUE(offer.ok()) << offer.error();
  EXPECT_EQ(offer.value().kind, OfferKind::kPatch);
  EXPECT_EQ(read_file(config_.state_dir.join(kSequenceFileName)), "100\n");
  feed.sequence = 101;
  serve_feed(feed);
  ASSERT_TRUE(check().ok());
  EXPECT_EQ(read_file(config_.state_dir.join(kSequenceFileName)), "101\n");

  // A feed's manifest fields must pass the updater's own check too.
  feed.sequence = 102;
  feed.patches[0].signature_hex = feed.full.signature_hex;
  serve_feed(feed);
  offer = check();
  ASSERT_FALSE(offer.ok());
  EXPECT_NE(offer.error().find("refusing the feed's patch-1.0-2.0.zip: manifest signature "
                               "INVALID"),
            std::string::npos)
      << offer.error();
}

TEST_F(ClientTest, NotFoundIsFinalAndServerErrorsAreRetried) {
  config_.feed_url = server_.url("missing/brackmoss-feed.txt");
  Result<Offer> offer = check();
  ASSERT_FALSE(offer.ok());
  EXPECT_EQ(offer.error(), "fetch " + config_.feed_url + ": HTTP status 404");

  Offer missing = offer_for(server_, "gone.zip", "x");
  Result<Downloaded> got =
      download_offer(real_os(), *http_, config_.download_dir, missing, quick());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "HTTP status 404");

  Offer busy = offer_for(server_, "u.zip", "x");
  busy.url = server_.url("busy/u.zip");
  got = download_offer(real_os(), *http_, config_.download_dir, busy, quick(3));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "download of " + busy.url + " failed after 3 attempts: HTTP status 503");
}

// A connection cut in the middle of the file: the download resumes where
// the bytes on disk end and fetches almost nothing twice.
TEST_F(ClientTest, ResumesAfterACutConnection) {
  const std::string big = test::noise(16 * kMiB, 21);
  write_file(r_.dir.join("slow/big.zip"), big);
  Offer offer = offer_for(server_, "big.zip", big);
  offer.url = server_.url("slow/big.zip");
  bool cut = false;
  DownloadOptions options = quick();
  options.progress = [&](std::uint64_t done, std::uint64_t) {
    if (!cut && done >= 5 * kMiB) {
      cut = true;
      server_.cut_connections();
    }
  };
  Result<Downloaded> got = download_offer(real_os(), *http_, config_.download_dir, offer, options);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_TRUE(cut);
  EXPECT_GE(got.value().attempts, 2);
  EXPECT_EQ(read_file(got.value().archive), big);
  EXPECT_LE(got.value().bytes_received, big.size() + kMiB);
}

// The game quits mid-download (cancelled, as its exit would) and starts
// again: the next run resumes from the part on disk.
TEST_F(ClientTest, ResumesAfterARestartOfTheGame) {
  const std::string big = test::noise(12 * kMiB, 22);
  write_file(r_.dir.join("slow/big.zip"), big);
  Offer offer = offer_for(server_, "big.zip", big);
  offer.url = server_.url("slow/big.zip");
  std::atomic<bool> cancel{false};
  DownloadOptions options = quick();
  options.cancel = &cancel;
  options.progress = [&](std::uint64_t done, std::uint64_t) {
    if (done >= 4 * kMiB) cancel = true;
  };
  Result<Downloaded> first =
      download_offer(real_os(), *http_, config_.download_dir, offer, options);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "download cancelled");
  const Path part = config_.download_dir.join("big.zip.part");
  const std::uint64_t kept = read_file(part).size();
  EXPECT_GE(kept, 4 * kMiB);
  EXPECT_EQ(read_file(part), big.substr(0, kept));

  std::unique_ptr<Http> restarted = system_http();
  Result<Downloaded> second =
      download_offer(real_os(), *restarted, config_.download_dir, offer, quick());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(read_file(second.value().archive), big);
  EXPECT_EQ(second.value().bytes_received, big.size() - kept);
}

// A server that sends a wrong byte: the download is thrown away, fetched
// again, and never accepted; once the server is right, it is fetched whole.
TEST_F(ClientTest, ACorruptDownloadIsDiscardedAndFetchedAgain) {
  const std::string good = test::noise(3 * kMiB, 23);
  std::string bad = good;
  bad[2 * kMiB] = static_cast<char>(~bad[2 * kMiB]);
  write_file(r_.dir.join("u.zip"), bad);
  const Offer offer = offer_for(server_, "u.zip", good);
  Result<Downloaded> got = download_offer(real_os(), *http_, config_.download_dir, offer, quick(2));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "download of " + offer.url +
                             " failed after 2 attempts: the download's sha256 is not the feed's " +
                             offer.entry.sha256);
  EXPECT_FALSE(test::file_exists(config_.download_dir.join("u.zip")));
  EXPECT_FALSE(test::file_exists(config_.download_dir.join("u.zip.part")));
  EXPECT_EQ(server_.bytes_sent(2), 2 * good.size());

  write_file(r_.dir.join("u.zip"), good);
  got = download_offer(real_os(), *http_, config_.download_dir, offer, quick(2));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(read_file(got.value().archive), good);
}

// More bytes than the feed says: never more than its size is written, and
// the download is refused.
TEST_F(ClientTest, NeverWritesMoreThanTheFeedsSize) {
  const std::string served = test::noise(2 * kMiB, 24);
  write_file(r_.dir.join("u.zip"), served);
  // The feed's size and digest are those of the first MiB.
  const Offer offer = offer_for(server_, "u.zip", served.substr(0, kMiB));
  std::uint64_t most = 0;
  DownloadOptions options = quick(2);
  options.progress = [&](std::uint64_t done, std::uint64_t) { most = std::max(most, done); };
  Result<Downloaded> got = download_offer(real_os(), *http_, config_.download_dir, offer, options);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "download of " + offer.url +
                             " failed after 2 attempts: the server sends 2097152 bytes, more "
                             "than the feed's 1048576");
  EXPECT_EQ(most, 0u);
  EXPECT_FALSE(test::file_exists(config_.download_dir.join("u.zip")));
}

// A platform whose download folder fills up after `room` bytes.
class FullDisk : public test::FaultyPlatform {
 public:
  FullDisk(Platform& base, std::uint64_t room) : FaultyPlatform(base), room_(room) {}
  Result<std::unique_ptr<File>> create_file(const Path& p, std::uint32_t mode) override {
    return limited(FaultyPlatform::create_file(p, mode), 0);
  }
  Result<std::unique_ptr<File>> open_write(const Path& p) override {
    Result<std::unique_ptr<File>> file = test::real_os().open_write(p);
    if (!file.ok()) return file;
    return limited(std::move(file), file.value()->size().value());
  }

 private:
  class LimitedFile : public File {
   public:
    LimitedFile(std::unique_ptr<File> inner, std::uint64_t used, std::uint64_t room)
        : inner_(std::move(inner)), used_(used), room_(room) {}
    Result<std::size_t> read(void* b, std::size_t n) override { return inner_->read(b, n); }
    Result<std::size_t> write(const void* data, std::size_t size) override {
      if (used_ >= room_) return test::injected_error(ENOSPC);
      Result<std::size_t> n = inner_->write(data, std::min<std::uint64_t>(size, room_ - used_));
      if (n.ok()) used_ += n.value();
      return n;
    }
    Status seek(std::uint64_t offset) override { return inner_->seek(offset); }
    Result<std::uint64_t> size() override { return inner_->size(); }

   private:
    std::unique_ptr<File> inner_;
    std::uint64_t used_;
    std::uint64_t room_;
  };
  Result<std::unique_ptr<File>> limited(Result<std::unique_ptr<File>> file, std::uint64_t used) {
    if (!file.ok()) return file;
    return std::unique_ptr<File>(
        std::make_unique<LimitedFile>(std::move(file.value()), used, room_));
  }
  std::uint64_t room_;
};

// A full disk stops the download at once (retrying cannot help) and keeps
// what was written; with room again, it resumes from there.
TEST_F(ClientTest, AFullDiskKeepsThePartForLater) {
  const std::string big = test::noise(3 * kMiB, 25);
  write_file(r_.dir.join("u.zip"), big);
  const Offer offer = offer_for(server_, "u.zip", big);
  FullDisk full(real_os(), kMiB + 1234);
  Result<Downloaded> got = download_offer(full, *http_, config_.download_dir, offer, quick());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "write " + config_.download_dir.join("u.zip.part").text() + ": " +
                             test::injected_error(ENOSPC).text);
  const std::string part = read_file(config_.download_dir.join("u.zip.part"));
  EXPECT_EQ(part, big.substr(0, kMiB + 1234));

  got = download_offer(real_os(), *http_, config_.download_dir, offer, quick());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value().bytes_received, big.size() - part.size());
  EXPECT_EQ(read_file(got.value().archive), big);
}

// A cancel made before a call is not forgotten: it stops the next check or
// download at its start, and counts once.
TEST_F(ClientTest, ACancelBeforeTheCallStopsIt) {
  if (!built_with_dev_key()) GTEST_SKIP() << "the client is built with another key";
  bmc_client* client = create_client();
  ASSERT_NE(client, nullptr);
  bmc_cancel(client);
  EXPECT_EQ(bmc_check(client, nullptr, nullptr), BMC_CANCELLED);
  EXPECT_STREQ(bmc_last_error(client), "check cancelled");
  ASSERT_EQ(bmc_check(client, nullptr, nullptr), BMC_OK) << bmc_last_error(client);
  bmc_cancel(client);
  EXPECT_EQ(bmc_download(client, nullptr, nullptr), BMC_CANCELLED);
  EXPECT_STREQ(bmc_last_error(client), "download cancelled");
  EXPECT_EQ(bmc_download(client, nullptr, nullptr), BMC_OK) << bmc_last_error(client);
  bmc_destroy(client);
}

// The three calls of the C interface, as a game makes them: check, download,
// start the updater (here a script that records its arguments).
TEST_F(ClientTest, TheCInterfaceChecksDownloadsAndStartsTheUpdater) {
  if (!built_with_dev_key()) GTEST_SKIP() << "the client is built with another key";
  ASSERT_NO_FATAL_FAILURE(write_recorder());
  // The patch served from a path other than its file name, so that a mix-up
  // of the two shows.
  Feed feed = r_.feed_content;
  ASSERT_TRUE(real_os().create_directories(r_.dir.join("patches")).ok());
  write_file(r_.dir.join("patches").join("p10.zip"), read_file(r_.dir.join(feed.patches[0].path)));
  feed.patches[0].path = "patches/p10.zip";
  serve_feed(feed);

  bmc_client* client = create_client();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(bmc_start_updater(client, recorder_.text().c_str(), "x"), BMC_MISUSE);
  int kind = -1;
  std::uint64_t size = 0;
  ASSERT_EQ(bmc_check(client, &kind, &size), BMC_OK) << bmc_last_error(client);
  EXPECT_EQ(kind, BMC_PATCH);
  EXPECT_EQ(size, r_.feed_content.patches[0].size);
  EXPECT_STREQ(bmc_offer_version(client), "2.0");
  std::uint64_t seen = 0;
  ASSERT_EQ(bmc_download(
                client,
                [](void* user, std::uint64_t done, std::uint64_t) {
                  *static_cast<std::uint64_t*>(user) = done;
                },
                &seen),
            BMC_OK)
      << bmc_last_error(client);
  EXPECT_EQ(seen, size);
  const Path exe = install_.join("Game.exe");
  ASSERT_EQ(bmc_start_updater(client, recorder_.text().c_str(), exe.text().c_str()), BMC_OK)
      << bmc_last_error(client);
  EXPECT_STREQ(bmc_last_error(client), "");
  bmc_destroy(client);

  const FeedEntry& patch = feed.patches[0];
  EXPECT_NE(patch.path, patch.filename);
  EXPECT_EQ(
      recorded_arguments(),
      (std::vector<std::string>{
          std::to_string(real_os().process_id()), config_.download_dir.join(patch.filename).text(),
          patch.sha256, install_.text(), exe.text(), "2.0", patch.filename, patch.signature_hex}));
}

// A rate limit set through the C interface holds the download from nginx to
// it: the package at half its size a second takes two seconds at least (a
// busy machine only makes it slower); a pause (a cancel) and the next call
// resume where the part ends.
TEST_F(ClientTest, TheCInterfaceHoldsADownloadToItsRateLimit) {
  if (!built_with_dev_key()) GTEST_SKIP() << "the client is built with another key";
  // No marker: the full package, of a size worth limiting.
  ASSERT_TRUE(real_os().delete_file(install_.join(kInstallMarkerName)).ok());
  bmc_client* client = create_client();
  ASSERT_NE(client, nullptr);
  int kind = -1;
  std::uint64_t size = 0;
  ASSERT_EQ(bmc_check(client, &kind, &size), BMC_OK) << bmc_last_error(client);
  ASSERT_EQ(kind, BMC_FULL);
  ASSERT_GT(size, 512u * 1024);
  bmc_set_rate_limit(client, size / 2);
  struct Seen {
    bmc_client* client;
    std::uint64_t pause_at;
    std::uint64_t last = 0;
  } seen{client, size / 4};
  const auto progress = [](void* user, std::uint64_t done, std::uint64_t) {
    auto* s = static_cast<Seen*>(user);
    s->last = done;
    if (s->pause_at != 0 && done >= s->pause_at) bmc_cancel(s->client);
  };
  const std::uint64_t started = real_os().now_ms();
  ASSERT_EQ(bmc_download(client, progress, &seen), BMC_CANCELLED);
  const std::uint64_t paused_at = seen.last;
  EXPECT_LT(paused_at, size);
  EXPECT_EQ(read_file(config_.download_dir.join(r_.feed_content.full.filename + ".part")).size(),
            paused_at);
  seen.pause_at = 0;
  ASSERT_EQ(bmc_download(client, progress, &seen), BMC_OK) << bmc_last_error(client);
  EXPECT_GE(real_os().now_ms() - started, 1900u);
  EXPECT_EQ(seen.last, size);
  bmc_destroy(client);
}

// The command for scripts and support desks: check, then download (resumed
// from what an earlier run left), each printing name=value lines.
TEST_F(ClientTest, TheCommandChecksAndDownloads) {
  if (!built_with_dev_key()) GTEST_SKIP() << "the client is built with another key";
  const std::vector<std::string> where = {config_.feed_url, install_.text(),
                                          config_.state_dir.text(), config_.download_dir.text()};
  std::vector<std::string> args = {"check"};
  args.insert(args.end(), where.begin(), where.end());
  test::Captured r = test::run_captured(BM_CLIENT_EXE, args);
  ASSERT_EQ(r.code, 0) << r.err;
  const FeedEntry& patch = r_.feed_content.patches[0];
  EXPECT_EQ(r.out, "status=patch\nversion=2.0\nsize=" + std::to_string(patch.size) +
                       "\nurl=" + server_.url("patch-1.0-2.0.zip") + "\n");

  const std::string bytes = read_file(r_.dir.join("patch-1.0-2.0.zip"));
  write_file(config_.download_dir.join("patch-1.0-2.0.zip.part"), bytes.substr(0, 1000));
  args[0] = "download";
  r = test::run_captured(BM_CLIENT_EXE, args);
  ASSERT_EQ(r.code, 0) << r.err;
  const Path archive = config_.download_dir.join("patch-1.0-2.0.zip");
  EXPECT_NE(r.out.find("archive=" + archive.text() +
                       "\nreceived=" + std::to_string(bytes.size() - 1000) + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(archive), bytes);

  r = test::run_captured(BM_CLIENT_EXE, {"check", "x"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("usage: brackmoss-client check"), std::string::npos);
  config_.feed_url = server_.url("nothing.txt");
  r = test::run_captured(BM_CLIENT_EXE, {"check", config_.feed_url, install_.text(),
                                         config_.state_dir.text(), config_.download_dir.text()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "brackmoss-client: fetch " + config_.feed_url + ": HTTP status 404\n");

  // A support desk's look: the installed build (its version unknown to this
  // state folder until a check finds it up to date) and the failed check.
  r = test::run_captured(BM_CLIENT_EXE, {"status", install_.text(), config_.state_dir.text()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "installed_version=\nbuild=" + r_.v1_id +
                       "\nupdate=none\nupdater_result=\ncheck_error=fetch " + config_.feed_url +
                       ": HTTP status 404\nchannel=stable\noffered_version=2.0\nheld_back=0\n"
                       "update_required=0\ncritical=0\nmin_version=\nrelease_notes=\n");
}

// A check stopped at any change of the file system (a killed game, a power
// cut) leaves the accepted sequence as the old or the new value, never a
// damaged or smaller one, and the next check goes on from there.
TEST_F(ClientTest, TheRememberedSequenceIsAlwaysTheOldOrTheNew) {
  ASSERT_TRUE(check().ok());
  Feed feed = r_.feed_content;
  feed.sequence = 1234567;
  serve_feed(feed);
  bool finished = false;
  for (int stop = 1; !finished && stop < 40; ++stop) {
    SCOPED_TRACE(stop);
    ASSERT_TRUE(real_os().write_durably(config_.state_dir.join(kSequenceFileName), "100\n").ok());
    test::FaultyPlatform faulty(real_os());
    faulty.crash_at(stop);
    (void)check_for_update(faulty, *http_, config_, now());
    finished = !faulty.crashed();
    const Remembered remembered = read_remembered(real_os(), config_.state_dir);
    ASSERT_FALSE(remembered.sequence_damaged);
    ASSERT_TRUE(remembered.sequence);
    EXPECT_TRUE(*remembered.sequence == 100u || *remembered.sequence == 1234567u)
        << *remembered.sequence;
    if (finished) {
      EXPECT_EQ(*remembered.sequence, 1234567u);
    }
    Result<Offer> again = check();
    ASSERT_TRUE(again.ok()) << again.error();
  }
  EXPECT_TRUE(finished);
  EXPECT_FALSE(test::file_exists(config_.state_dir.join(kSequenceNewFileName)));
}

// The state records and the updater's log are read only as regular files
// and within a bound: a FIFO, a link or a huge file never blocks or fills
// the check. A sequence record that cannot be trusted refuses every feed;
// the rest are no record.
TEST_F(ClientTest, StateFilesAndTheLogAreSmallRegularFilesOnly) {
  ASSERT_TRUE(real_os().create_directories(config_.state_dir).ok());
  const Path sequence = config_.state_dir.join(kSequenceFileName);
  const Path full_needed = config_.state_dir.join(kFullNeededFileName);
  const Path log = *config_.updater_log;
  write_file(tmp_ / "elsewhere", "1\n");
  enum How { kFifo, kLink, kHuge, kGarbled };
  const struct {
    const char* what;
    Path at;
    How how;
    bool refused;  // else the patch is offered
  } kCases[] = {
      {"sequence link", sequence, kLink, true},
      {"sequence FIFO", sequence, kFifo, true},
      {"sequence huge", sequence, kHuge, true},
      {"sequence cut short", sequence, kGarbled, true},
      {"full-needed FIFO", full_needed, kFifo, false},
      {"full-needed link", full_needed, kLink, false},
      {"full-needed huge", full_needed, kHuge, false},
      {"updater log FIFO", log, kFifo, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    for (const Path& p : {sequence, full_needed, log}) (void)real_os().delete_file(p);
    switch (c.how) {
      case kFifo:
        ASSERT_EQ(::mkfifo(c.at.text().c_str(), 0600), 0);
        break;
      case kLink:
        ASSERT_EQ(::symlink((tmp_ / "elsewhere").text().c_str(), c.at.text().c_str()), 0);
        break;
      case kGarbled:
        write_file(c.at, "10 0\n");
        break;
      case kHuge:
        // A sound value, were it read whole: the bound alone refuses it.
        write_file(c.at, (c.at.text() == sequence.text() ? "100" : r_.v1_id) +
                             std::string(8 * kMiB, '\n'));
        break;
    }
    Result<Offer> offer = check();
    if (c.refused) {
      ASSERT_FALSE(offer.ok());
      EXPECT_EQ(offer.error(), sequence.text() + " is damaged; delete it to trust the next feed");
    } else {
      ASSERT_TRUE(offer.ok()) << offer.error();
      EXPECT_EQ(offer.value().kind, OfferKind::kPatch);
    }
  }
}

// A fresh installation (an empty state folder) of a build packed with a
// release order trusts no feed of a lower sequence: a captured feed of an
// older release cannot take it back. A build packed without one, as every
// build before, is held back by the state folder alone.
TEST_F(ClientTest, AFreshInstallationTrustsNoFeedBelowItsReleaseOrder) {
  const std::string marker = read_file(r_.v1_build.join(kInstallMarkerName));
  const std::size_t header_end = marker.find('\n') + 1;
  for (const std::uint64_t order : {101u, 100u}) {
    SCOPED_TRACE(order);
    (void)real_os().remove_tree(config_.state_dir);
    write_file(install_.join(kInstallMarkerName), marker.substr(0, header_end) +
                                                      "#release-order\t" + std::to_string(order) +
                                                      "\n" + marker.substr(header_end));
    Result<Offer> offer = check();
    if (order > r_.feed_content.sequence) {
      ASSERT_FALSE(offer.ok());
      EXPECT_EQ(offer.error(),
                "refusing the feed: its sequence 100 is older than the release order 101 of the "
                "installed build (a replayed feed)");
      EXPECT_FALSE(test::file_exists(config_.state_dir.join(kSequenceFileName)));
    } else {
      ASSERT_TRUE(offer.ok()) << offer.error();
      EXPECT_EQ(offer.value().kind, OfferKind::kFull);  // no patch for this build
    }
  }
}

// A crash record whose run no longer holds the installation's lock is an
// interrupted update: the full package is offered, whatever the marker says,
// for the updater to mend the installation. While a run holds the lock, the
// check says an update is running.
TEST_F(ClientTest, TellsAnInterruptedUpdateFromARunningOne) {
  write_file(install_.join(kInstallMarkerName), read_file(r_.v2_build.join(kInstallMarkerName)));
  ASSERT_EQ(check().value().kind, OfferKind::kUpToDate);
  write_file(install_.join(".brackmoss-update"), "brackmoss-update 2\nstate applying\n");
  const Path lock = install_.join(".brackmoss-lock");
  for (const bool leftover_lock_file : {false, true}) {
    SCOPED_TRACE(leftover_lock_file);
    if (leftover_lock_file) write_file(lock, "");
    Result<Offer> offer = check();
    ASSERT_TRUE(offer.ok()) << offer.error();
    EXPECT_EQ(offer.value().kind, OfferKind::kFull);
    EXPECT_TRUE(offer.value().interrupted);
    EXPECT_EQ(offer.value().url, server_.url("update-2.0.zip"));
  }
  {
    Result<std::unique_ptr<File>> held = real_os().lock_file(lock);
    ASSERT_TRUE(held.ok()) << held.error();
    Result<Offer> offer = check();
    ASSERT_FALSE(offer.ok());
    EXPECT_EQ(offer.error(),
              "an update of this installation is running; check again when it has ended");
  }
  ASSERT_TRUE(real_os().delete_file(install_.join(".brackmoss-update")).ok());
  Result<Offer> offer = check();
  ASSERT_TRUE(offer.ok()) << offer.error();
  EXPECT_EQ(offer.value().kind, OfferKind::kUpToDate);
  EXPECT_FALSE(offer.value().interrupted);
}

// What a studio sees: the status call gives the installed version and build,
// an update under way, the updater's last result for this installation and
// the last check's error; the client's own log notes every check with its
// UTC time, and keeps only its newest lines.
TEST_F(ClientTest, TheStatusAndTheLogTellWhatHappened) {
  write_file(install_.join(kInstallMarkerName), read_file(r_.v2_build.join(kInstallMarkerName)));
  write_file(*config_.updater_log, updater_log_of(install_, "[updater ok]"));
  // Times of the test's own, whatever the day it runs.
  Feed feed = r_.feed_content;
  feed.expires = 1800000000;
  serve_feed(feed);
  ASSERT_EQ(check_and_record(real_os(), *http_, config_, 1800000000 - 3600).value().kind,
            OfferKind::kUpToDate);
  Result<ClientStatus> status = read_status(real_os(), config_);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status.value().installed_version, "2.0");
  EXPECT_EQ(status.value().installed_build, r_.v2_id);
  EXPECT_EQ(status.value().update, UpdateState::kNone);
  EXPECT_EQ(status.value().last_updater_result, "[updater ok]");
  EXPECT_EQ(status.value().last_check_error, "");

  // An expired feed (or a player's clock set wrong) is seen, not silent.
  Result<Offer> refused = check_and_record(real_os(), *http_, config_, 1800000000);
  ASSERT_FALSE(refused.ok());
  status = read_status(real_os(), config_);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value().last_check_error, refused.error());
  EXPECT_EQ(status.value().last_check_error,
            "refusing the feed: it expired at Unix time 1800000000 (2027-01-15 08:00:00 UTC)");
  // Another build installed: its version is not known here.
  write_file(install_.join(kInstallMarkerName), read_file(r_.v1_build.join(kInstallMarkerName)));
  status = read_status(real_os(), config_);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value().installed_version, "");
  EXPECT_EQ(status.value().last_updater_result, "[updater ok]");
  // While the updater installs the next release, the installed one keeps
  // its version; the next one's is known once its marker is in place.
  write_file(install_.join(kInstallMarkerName), read_file(r_.v2_build.join(kInstallMarkerName)));
  Offer next;
  next.kind = OfferKind::kFull;
  next.version = "2.1";
  next.build = std::string(64, 'd');
  ASSERT_TRUE(record_updater_started(real_os(), config_, next, 1800000000 + 60).ok());
  status = read_status(real_os(), config_);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value().installed_version, "2.0");
  write_file(install_.join(kInstallMarkerName), "x");
  const std::string x_id = lower_hex(sha256_of(std::string("x")).value());
  next.build = x_id;
  ASSERT_TRUE(record_updater_started(real_os(), config_, next, 1800000000 + 120).ok());
  status = read_status(real_os(), config_);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value().installed_version, "2.1");

  EXPECT_EQ(
      test::read_lines(config_.state_dir.join(kClientLogName)),
      (std::vector<std::string>{"2027-01-15 07:00:00 UTC check: up to date, version 2.0",
                                "2027-01-15 08:00:00 UTC check failed: " + refused.error(),
                                "2027-01-15 08:01:00 UTC updater started to install version 2.1",
                                "2027-01-15 08:02:00 UTC updater started to install version 2.1"}));

  // The log keeps its newest lines, whole, within its bound.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(append_client_log(real_os(), config_.state_dir, 1800000000 + i,
                                  "line " + std::to_string(i) + "\nwith a break")
                    .ok());
  }
  const std::string log = read_file(config_.state_dir.join(kClientLogName));
  EXPECT_LE(log.size(), kClientLogLimit);
  EXPECT_GT(log.size(), kClientLogLimit / 4);
  EXPECT_EQ(log.substr(0, 4), "2027");
  EXPECT_EQ(log.substr(log.rfind('\n', log.size() - 2) + 1),
            "2027-01-15 08:33:19 UTC line 1999 with a break\n");
}

// The C interface over an interrupted update: the check says so, and one
// call hands over to the updater with the full package.
TEST_F(ClientTest, TheCInterfaceReportsAndRepairsAnInterruptedUpdate) {
  if (!built_with_dev_key()) GTEST_SKIP() << "the client is built with another key";
  ASSERT_NO_FATAL_FAILURE(write_recorder());
  write_file(install_.join(kInstallMarkerName), read_file(r_.v2_build.join(kInstallMarkerName)));
  write_file(install_.join(".brackmoss-update"), "brackmoss-update 2\nstate applying\n");

  bmc_client* client = create_client();
  ASSERT_NE(client, nullptr);
  bmc_status status{};
  ASSERT_EQ(bmc_get_status(client, &status), BMC_OK) << bmc_last_error(client);
  EXPECT_EQ(status.update, BMC_UPDATE_INTERRUPTED);
  EXPECT_EQ(std::string(status.installed_build), r_.v2_id);
  int kind = -1;
  std::uint64_t size = 0;
  ASSERT_EQ(bmc_check(client, &kind, &size), BMC_OK) << bmc_last_error(client);
  EXPECT_EQ(kind, BMC_INTERRUPTED);
  EXPECT_EQ(size, r_.feed_content.full.size);
  EXPECT_EQ(bmc_get_status(client, nullptr), BMC_MISUSE);

  const Path exe = install_.join("Game.exe");
  ASSERT_EQ(bmc_repair(client, recorder_.text().c_str(), exe.text().c_str()), BMC_OK)
      << bmc_last_error(client);
  bmc_destroy(client);
  const FeedEntry& full = r_.feed_content.full;
  EXPECT_EQ(
      recorded_arguments(),
      (std::vector<std::string>{
          std::to_string(real_os().process_id()), config_.download_dir.join(full.filename).text(),
          full.sha256, install_.text(), exe.text(), "2.0", full.filename, full.signature_hex}));
  EXPECT_EQ(read_file(config_.download_dir.join(full.filename)), read_file(r_.dir.join(full.path)));

  // A support desk's reinstall of an installation that is up to date.
  ASSERT_TRUE(real_os().delete_file(install_.join(".brackmoss-update")).ok());
  ASSERT_TRUE(real_os().delete_file(recorded_).ok());
  client = create_client();
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(bmc_check(client, &kind, &size), BMC_OK) << bmc_last_error(client);
  EXPECT_EQ(kind, BMC_UP_TO_DATE);
  ASSERT_EQ(bmc_repair(client, recorder_.text().c_str(), exe.text().c_str()), BMC_OK)
      << bmc_last_error(client);
  bmc_destroy(client);
  const std::vector<std::string> args = recorded_arguments();
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(args[6], full.filename);
}

// A support desk's reinstall from the shell: six arguments, the full package
// of the current release over an installation that is up to date, the
// updater started on it with its eight.
TEST_F(ClientTest, TheRepairCommandStartsTheUpdaterOnTheFullPackage) {
  if (!built_with_dev_key()) GTEST_SKIP() << "the client is built with another key";
  ASSERT_NO_FATAL_FAILURE(write_recorder());
  write_file(install_.join(kInstallMarkerName), read_file(r_.v2_build.join(kInstallMarkerName)));
  const Path exe = install_.join("Game.exe");
  const test::Captured r = test::run_captured(
      BM_CLIENT_EXE, {"repair", config_.feed_url, install_.text(), config_.state_dir.text(),
                      config_.download_dir.text(), recorder_.text(), exe.text()});
  ASSERT_EQ(r.code, 0) << r.err;
  const FeedEntry& full = r_.feed_content.full;
  EXPECT_EQ(r.out.substr(0, r.out.find("\nsize=")), "status=full\nversion=2.0");
  EXPECT_NE(r.out.find("\nupdater=started\n"), std::string::npos) << r.out;
  const std::vector<std::string> args = recorded_arguments();
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(args[1], config_.download_dir.join(full.filename).text());
  EXPECT_EQ(args[6], full.filename);

  const test::Captured status =
      test::run_captured(BM_CLIENT_EXE, {"status", install_.text(), config_.state_dir.text()});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out.substr(0, status.out.find("\nupdate=")),
            "installed_version=2.0\nbuild=" + r_.v2_id);
}

}  // namespace
}  // namespace bm::client
