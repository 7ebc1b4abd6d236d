// Release control end to end: the publisher writes format 2 feeds of a
// releases folder (a staged rollout, a halt, a required version, a beta
// channel), nginx serves them on loopback, and installations check them as a
// game does.
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <string>

#include "client/brackmoss_client.h"
#include "client/check.h"
#include "client/download.h"
#include "client/status.h"
#include "client/updater_command.h"
#include "package/marker_format.h"
#include "publish/feed.h"
#include "support/capture.h"
#include "support/nginx_posix.h"
#include "support/process.h"
#include "support/releases_posix.h"
#include "support/test_util.h"

namespace bm::client {
namespace {

using test::read_file;
using test::real_os;
using test::write_file;

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

bool built_with_dev_key() { return read_file(Path(BM_PUBLIC_KEY_FILE)) == test::dev_public_key(); }

class ReleaseControlTest : public ::testing::Test {
 protected:
  ReleaseControlTest() {
    http_ = std::move(make_system_http().value());
    for (int i = 0; i < 2; ++i) {
      const Path root = tmp_ / ("player" + std::to_string(i));
      test::install_build(r_.v1_build, root.join("game"));
      ClientConfig& c = config_[i];
      c.feed_url = server_.url("brackmoss-feed2.txt");
      c.install_dir = root.join("game");
      c.state_dir = root.join("state");
      c.download_dir = root.join("downloads");
      c.public_key_pem = test::dev_public_key();
      c.updater_log = root.join("brackmoss_updater.log");
      // The buckets fall where the test needs them: player 0 in the first
      // tenth, player 1 in the second half. 1.0 was noted when it was found
      // up to date.
      EXPECT_TRUE(real_os().create_directories(c.state_dir).ok());
      write_file(c.state_dir.join(kRolloutBucketFileName), i == 0 ? "100\n" : "5000\n");
      write_file(c.state_dir.join(kInstalledVersionFileName), r_.v1_id + "\t1.0\n");
    }
  }

  // Publishes 2.0 as the studio's pipeline does.
  void publish(publish::FeedOptions options) {
    options.releases_dir = r_.dir.text();
    options.version = "2.0";
    options.key.file = (tmp_ / "key.pem").text();
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(publish::feed_command(real_os(), options, out, err), 0) << err.str();
  }
  publish::FeedOptions at(std::uint64_t sequence, std::uint32_t rollout) {
    publish::FeedOptions options;
    options.sequence = sequence;
    options.rollout = rollout;
    return options;
  }

  Result<Offer> check(int player) {
    return check_and_record(real_os(), *http_, config_[player], now());
  }
  ClientStatus status(int player) {
    Result<ClientStatus> s = read_status(real_os(), config_[player]);
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? s.value() : ClientStatus{};
  }

  test::TempDir tmp_;
  test::Releases r_ = test::make_releases(tmp_.path());
  test::Nginx server_{r_.dir};
  ClientConfig config_[2];
  std::unique_ptr<Http> http_;
};

// 25 %: the first tenth takes the patch, the second half is told up to date
// and that it waits; a halt stops the first one too before its download;
// 100 % brings both.
TEST_F(ReleaseControlTest, AStagedRolloutAndItsHalt) {
  ASSERT_TRUE(server_.running());
  publish(at(101, 2500));
  Result<Offer> in = check(0);
  ASSERT_TRUE(in.ok()) << in.error();
  EXPECT_EQ(in.value().kind, OfferKind::kPatch);
  EXPECT_EQ(in.value().url, server_.url("patch-1.0-2.0.zip"));
  Result<Offer> out = check(1);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out.value().kind, OfferKind::kUpToDate);
  EXPECT_TRUE(out.value().held_back);
  EXPECT_TRUE(status(1).held_back);
  EXPECT_EQ(status(1).offered_version, "");
  EXPECT_EQ(status(0).offered_version, "2.0");
  EXPECT_EQ(read_file(config_[1].state_dir.join(kRolloutBucketFileName)), "5000\n");
  // Held back, the installed build is still 1.0's: nothing is noted of 2.0.
  EXPECT_EQ(read_file(config_[1].state_dir.join(kInstalledVersionFileName)), r_.v1_id + "\t1.0\n");

  publish(at(102, 0));
  for (int player : {0, 1}) {
    SCOPED_TRACE(player);
    Result<Offer> halted = check(player);
    ASSERT_TRUE(halted.ok()) << halted.error();
    EXPECT_EQ(halted.value().kind, OfferKind::kUpToDate);
    EXPECT_TRUE(halted.value().held_back);
  }
  EXPECT_NE(read_file(config_[0].state_dir.join(kClientLogName))
                .find("check: up to date (outside the rollout), version 2.0"),
            std::string::npos);

  publish(at(103, kWholeRollout));
  for (int player : {0, 1}) {
    SCOPED_TRACE(player);
    Result<Offer> whole = check(player);
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(whole.value().kind, OfferKind::kPatch);
    EXPECT_FALSE(status(player).held_back);
  }
}

// A minimum version above the installed one brings the update whatever the
// rollout, marked required; the critical flag and the notes reach the
// status, which forgets them once another build is installed.
TEST_F(ReleaseControlTest, ARequiredVersionTheCriticalFlagAndTheNotes) {
  ASSERT_TRUE(server_.running());
  publish::FeedOptions options = at(101, 0);
  options.min_version = "1.5";
  options.critical = true;
  options.notes = "https://example.com/notes/2.0";
  publish(options);
  Result<Offer> offer = check(1);
  ASSERT_TRUE(offer.ok()) << offer.error();
  EXPECT_EQ(offer.value().kind, OfferKind::kPatch);
  ClientStatus s = status(1);
  EXPECT_TRUE(s.update_required);
  EXPECT_TRUE(s.critical);
  EXPECT_FALSE(s.held_back);
  EXPECT_EQ(s.channel, "stable");
  EXPECT_EQ(s.offered_version, "2.0");
  EXPECT_EQ(s.min_version, "1.5");
  EXPECT_EQ(s.release_notes, "https://example.com/notes/2.0");
  EXPECT_NE(read_file(config_[1].state_dir.join(kClientLogName))
                .find("check: patch, version 2.0, " + std::to_string(offer.value().entry.size) +
                      " bytes, required (below 1.5), critical"),
            std::string::npos);

  // 2.0 installed (as the updater leaves it): nothing is required of it.
  write_file(config_[1].install_dir.join(kInstallMarkerName),
             read_file(r_.v2_build.join(kInstallMarkerName)));
  s = status(1);
  EXPECT_FALSE(s.update_required);
  EXPECT_FALSE(s.critical);
  EXPECT_EQ(s.offered_version, "");
  Result<Offer> after = check(1);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after.value().kind, OfferKind::kUpToDate);
  s = status(1);
  EXPECT_FALSE(s.update_required);
  EXPECT_FALSE(s.critical);
  EXPECT_EQ(s.release_notes, "https://example.com/notes/2.0");
}

// A beta channel of its own sequence: going back to stable, whose sequence
// is far lower, is no replay; a feed served for the other channel is
// refused; the switch is one call of the C interface.
TEST_F(ReleaseControlTest, ChannelsKeepASequenceEachAndSwitchingBackIsNoReplay) {
  ASSERT_TRUE(server_.running());
  publish::FeedOptions beta = at(300, kWholeRollout);
  beta.channel = "beta";
  beta.format1 = false;
  publish(beta);
  publish(at(202, kWholeRollout));

  ClientConfig& c = config_[1];
  c.channel = "beta";
  c.feed_url = server_.url("brackmoss-feed2-beta.txt");
  ASSERT_TRUE(check(1).ok());
  EXPECT_EQ(read_file(c.state_dir.join("feed-sequence-beta")), "300\n");
  c.channel = "stable";
  c.feed_url = server_.url("brackmoss-feed2.txt");
  Result<Offer> back = check(1);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value().kind, OfferKind::kPatch);
  EXPECT_EQ(read_file(c.state_dir.join(kSequenceFileName)), "202\n");

  // The beta feed at the stable URL (a mirror's mix-up, or a swap on the
  // way): refused, and the records stay as they were.
  c.feed_url = server_.url("brackmoss-feed2-beta.txt");
  Result<Offer> swapped = check(1);
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error(), "refusing the feed: it is for channel beta, not stable");
  EXPECT_EQ(read_file(c.state_dir.join(kSequenceFileName)), "202\n");
  // A format 1 feed names no channel: it serves stable only.
  c.channel = "beta";
  c.feed_url = server_.url("brackmoss-feed.txt");
  Result<Offer> old = check(1);
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error(),
            "refusing the feed: format 1 names no channel, and this installation follows beta");

  if (!built_with_dev_key()) GTEST_SKIP() << "the client is built with another key";
  bmc_client* client =
      bmc_create(server_.url("brackmoss-feed2.txt").c_str(), config_[0].install_dir.text().c_str(),
                 config_[0].state_dir.text().c_str(), config_[0].download_dir.text().c_str());
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(bmc_set_channel(client, "beta", server_.url("brackmoss-feed2-beta.txt").c_str()),
            BMC_OK);
  int kind = -1;
  ASSERT_EQ(bmc_check(client, &kind, nullptr), BMC_OK) << bmc_last_error(client);
  EXPECT_EQ(kind, BMC_PATCH);
  bmc_release_status rs{};
  ASSERT_EQ(bmc_get_release_status(client, &rs), BMC_OK);
  EXPECT_STREQ(rs.channel, "beta");
  EXPECT_STREQ(rs.offered_version, "2.0");
  EXPECT_EQ(rs.update_required, 0);
  ASSERT_EQ(bmc_set_channel(client, "stable", server_.url("brackmoss-feed2.txt").c_str()), BMC_OK);
  ASSERT_EQ(bmc_check(client, &kind, nullptr), BMC_OK) << bmc_last_error(client);
  ASSERT_EQ(bmc_get_release_status(client, &rs), BMC_OK);
  EXPECT_STREQ(rs.channel, "stable");
  EXPECT_EQ(bmc_set_channel(client, "../x", "http://x/"), BMC_MISUSE);
  bmc_destroy(client);

  // The command for support desks takes the channel before the command.
  const ClientConfig& p = config_[1];
  test::Captured r = test::run_captured(
      BM_CLIENT_EXE, {"--channel", "beta", "check", server_.url("brackmoss-feed2-beta.txt"),
                      p.install_dir.text(), p.state_dir.text(), p.download_dir.text()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("size=")), "status=patch\nversion=2.0\n");
  r = test::run_captured(BM_CLIENT_EXE, {"status", p.install_dir.text(), p.state_dir.text()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\nchannel=beta\noffered_version=2.0\nheld_back=0\n"), std::string::npos)
      << r.out;
  r = test::run_captured(BM_CLIENT_EXE, {"--channel", "Beta", "check", "x", "a", "b", "c"});
  EXPECT_EQ(r.code, 2);
}

// Mirrors over nginx: the primary down, the feed from the mirror the game
// names; the primary's packages failing (503), the package from a mirror
// the signed feed names, the part resumed there; a mirror serving a feed of
// another key is passed over.
TEST_F(ReleaseControlTest, MirrorsOfTheFeedAndItsPackages) {
  ASSERT_TRUE(server_.running());
  // The same folder behind a second server, and a third whose packages fail.
  test::Nginx mirror(r_.dir);
  test::Nginx failing(r_.dir, "location ~ \\.zip$ { return 503; }\n");
  ASSERT_TRUE(mirror.running());
  ASSERT_TRUE(failing.running());
  const std::string mirror_base = mirror.url("");
  publish::FeedOptions options = at(101, kWholeRollout);
  options.mirrors = {mirror_base};
  publish(options);

  ClientConfig& c = config_[0];
  c.feed_url = "http://127.0.0.1:1/brackmoss-feed2.txt";  // nothing listens there
  c.mirrors = {mirror_base};
  Result<Offer> offer = check(0);
  ASSERT_TRUE(offer.ok()) << offer.error();
  EXPECT_EQ(offer.value().url, mirror.url("patch-1.0-2.0.zip"));
  EXPECT_EQ(offer.value().mirror_urls,
            std::vector<std::string>{"http://127.0.0.1:1/patch-1.0-2.0.zip"});

  // Packages failing where the feed came from: the feed's own mirror.
  c.feed_url = failing.url("brackmoss-feed2.txt");
  c.mirrors.clear();
  offer = check(0);
  ASSERT_TRUE(offer.ok()) << offer.error();
  EXPECT_EQ(offer.value().url, failing.url("patch-1.0-2.0.zip"));
  EXPECT_EQ(offer.value().mirror_urls, std::vector<std::string>{mirror.url("patch-1.0-2.0.zip")});
  DownloadOptions quick;
  quick.first_backoff_ms = 1;
  quick.max_backoff_ms = 2;
  Result<Downloaded> got = download_offer(real_os(), *http_, c.download_dir, offer.value(), quick);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(read_file(got.value().archive), read_file(r_.dir.join("patch-1.0-2.0.zip")));
  EXPECT_EQ(got.value().attempts, 2);

  // A mirror serving a feed the key did not sign is passed over.
  test::TempDir forged_dir;
  Feed forged = verify_feed_file(read_file(r_.feed2), test::dev_public_key()).value();
  forged.sequence = 999;
  write_file(forged_dir.path().join("brackmoss-feed2.txt"),
             test::signed_feed_text(forged, test::other_private_key()));
  test::Nginx forger(forged_dir.path());
  ASSERT_TRUE(forger.running());
  c.feed_url = forger.url("brackmoss-feed2.txt");
  c.mirrors = {mirror_base};
  offer = check(0);
  ASSERT_TRUE(offer.ok()) << offer.error();
  EXPECT_EQ(offer.value().url, mirror.url("patch-1.0-2.0.zip"));
  EXPECT_EQ(read_file(c.state_dir.join(kSequenceFileName)), "101\n");
  // Every source failing: each one's reason.
  c.mirrors = {"http://127.0.0.1:1/"};
  offer = check(0);
  ASSERT_FALSE(offer.ok());
  EXPECT_EQ(offer.error().substr(0, offer.error().find("; ")),
            "refusing the feed: feed signature INVALID");
  EXPECT_NE(offer.error().find("; fetch http://127.0.0.1:1/brackmoss-feed2.txt: "),
            std::string::npos)
      << offer.error();

  if (!built_with_dev_key()) GTEST_SKIP() << "the client is built with another key";
  bmc_client* client =
      bmc_create("http://127.0.0.1:1/brackmoss-feed2.txt", config_[1].install_dir.text().c_str(),
                 config_[1].state_dir.text().c_str(), config_[1].download_dir.text().c_str());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(bmc_add_mirror(client, "ftp://x/"), BMC_MISUSE);
  ASSERT_EQ(bmc_add_mirror(client, mirror.url("").c_str()), BMC_OK);
  int kind = -1;
  ASSERT_EQ(bmc_check(client, &kind, nullptr), BMC_OK) << bmc_last_error(client);
  EXPECT_EQ(kind, BMC_PATCH);
  bmc_destroy(client);
}

// Patches from several bases: 1.0 and 1.5 each get the patch made from
// their own build, 0.9 (which the feed has no patch for) the full package;
// each download, installed by the updater, leaves 2.0's files and marker.
TEST(SeveralBasesTest, EachInstallationGetsThePatchForItsOwnBuild) {
  test::TempDir tmp;
  const test::SeveralBases r = test::make_several_bases(tmp.path());
  test::Nginx server(r.dir);
  ASSERT_TRUE(server.running());
  std::unique_ptr<Http> http = std::move(make_system_http().value());
  const test::SeveralBases::Build& v2 = r.of("2.0");
  struct Case {
    std::string installed;
    OfferKind kind;
    std::string package;
  };
  const Case cases[] = {
      {"1.0", OfferKind::kPatch, "patch-1.0-2.0.zip"},
      {"1.5", OfferKind::kPatch, "patch-1.5-2.0.zip"},
      {"0.9", OfferKind::kFull, "update-2.0.zip"},
  };
  for (const Case& c : cases) {
    for (const char* feed_name : {"brackmoss-feed.txt", "brackmoss-feed2.txt"}) {
      SCOPED_TRACE(c.installed + " reading " + feed_name);
      const Path root = tmp / ("player-" + c.installed + "-" + feed_name);
      ClientConfig config;
      config.feed_url = server.url(feed_name);
      config.install_dir = root.join("game");
      config.state_dir = root.join("state");
      config.download_dir = root.join("downloads");
      config.public_key_pem = test::dev_public_key();
      config.updater_log = root.join("brackmoss_updater.log");
      test::install_build(r.of(c.installed).build, config.install_dir);

      Result<Offer> offer = check_and_record(real_os(), *http, config, now());
      ASSERT_TRUE(offer.ok()) << offer.error();
      ASSERT_EQ(offer.value().kind, c.kind);
      EXPECT_EQ(offer.value().url, server.url(c.package));
      EXPECT_EQ(offer.value().entry.base, c.kind == OfferKind::kPatch ? r.of(c.installed).id : "");
      Result<Downloaded> got =
          download_offer(real_os(), *http, config.download_dir, offer.value(), {});
      ASSERT_TRUE(got.ok()) << got.error();
      ASSERT_TRUE(read_file(got.value().archive) == read_file(r.dir.join(c.package)))
          << got.value().archive.text() << " is not " << c.package;
      // The updater checks the manifest with the key built into it.
      if (!built_with_dev_key()) continue;

      UpdaterLaunch launch;
      launch.updater = test::updater_exe();
      launch.parent_pid = 4242;
      launch.archive = got.value().archive;
      launch.sha256 = offer.value().entry.sha256;
      launch.install_dir = config.install_dir;
      launch.exe_path = config.install_dir.join("Game.exe");
      launch.version = offer.value().version;
      launch.filename = offer.value().entry.filename;
      launch.signature_hex = offer.value().entry.signature_hex;
      std::vector<std::string> argv = updater_argv(launch);
      argv.erase(argv.begin());
      const std::string logs = root.join("temp").text();
      ASSERT_TRUE(real_os().create_directories(Path(logs)).ok());
      Result<int> code = test::run_process(launch.updater, argv,
                                           {{"TEMP", logs}, {"TMP", logs}, {"TMPDIR", logs}});
      ASSERT_TRUE(code.ok()) << code.error();
      EXPECT_EQ(code.value(), 0) << read_file(Path(logs).join(kUpdaterLogName));
      EXPECT_EQ(read_file(config.install_dir.join(kInstallMarkerName)),
                read_file(v2.build.join(kInstallMarkerName)));
      EXPECT_EQ(test::tree_contents(config.install_dir), test::tree_contents(v2.build));
    }
  }
  if (!built_with_dev_key()) GTEST_SKIP() << "the updater is built with another key";
}

}  // namespace
}  // namespace bm::client
