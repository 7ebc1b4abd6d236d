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
  EXPECT_EQ(read_file(config_.state_dir.join(kSequenceFileName)), "100\n");

  // The same feed again is fine; a newer one moves the sequence on.
  feed.expires = now() + 3600;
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

// The three calls of the C interface, as a game makes them: check, download,
// start the updater (here a script that records its arguments).
TEST_F(ClientTest, TheCInterfaceChecksDownloadsAndStartsTheUpdater) {
  if (!built_with_dev_key()) GTEST_SKIP() << "the client is built with another key";
  const Path recorder = tmp_ / "updater.sh";
  const Path recorded = tmp_ / "args.txt";
  write_file(recorder, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                           recorded.text() + ".tmp' && mv '" + recorded.text() + ".tmp' '" +
                           recorded.text() + "'\n");
  ASSERT_EQ(::chmod(recorder.text().c_str(), 0755), 0);

  bmc_client* client =
      bmc_create(config_.feed_url.c_str(), install_.text().c_str(),
                 config_.state_dir.text().c_str(), config_.download_dir.text().c_str());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(bmc_start_updater(client, recorder.text().c_str(), "x"), BMC_MISUSE);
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
  ASSERT_EQ(bmc_start_updater(client, recorder.text().c_str(), exe.text().c_str()), BMC_OK)
      << bmc_last_error(client);
  EXPECT_STREQ(bmc_last_error(client), "");
  bmc_destroy(client);

  for (int i = 0; i < 200 && !test::file_exists(recorded); ++i) real_os().sleep_ms(25);
  const FeedEntry& patch = r_.feed_content.patches[0];
  EXPECT_EQ(
      test::read_lines(recorded),
      (std::vector<std::string>{
          std::to_string(real_os().process_id()), config_.download_dir.join(patch.filename).text(),
          patch.sha256, install_.text(), exe.text(), "2.0", patch.filename, patch.signature_hex}));
}

}  // namespace
}  // namespace bm::client

namespace bm::client {
namespace {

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
}

}  // namespace
}  // namespace bm::client

namespace bm::client {
namespace {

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
  enum How { kFifo, kLink, kHuge };
  const struct {
    const char* what;
    Path at;
    How how;
    bool refused;  // else the patch is offered
  } kCases[] = {
      {"sequence link", sequence, kLink, true},
      {"sequence FIFO", sequence, kFifo, true},
      {"sequence huge", sequence, kHuge, true},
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

}  // namespace
}  // namespace bm::client
