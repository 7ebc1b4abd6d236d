// brackmoss-client: the game's update client driven from a shell, for
// scripts and support desks. Each command checks the feed first, as the game
// does; `download` resumes a part an earlier run (or the game) left, and
// `start` starts the updater on the finished download.
//
//   brackmoss-client check    FEED_URL INSTALL_DIR STATE_DIR DOWNLOAD_DIR
//   brackmoss-client download FEED_URL INSTALL_DIR STATE_DIR DOWNLOAD_DIR
//   brackmoss-client start    FEED_URL INSTALL_DIR STATE_DIR DOWNLOAD_DIR UPDATER EXE
//
// Prints name=value lines. Exit codes: 0 done, 1 failed (the reason on
// stderr), 2 usage error.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "client/check.h"
#include "client/download.h"
#include "client/updater_command.h"
#include "platform/platform.h"

namespace {

constexpr char kUsage[] =
    "usage: brackmoss-client check    FEED_URL INSTALL_DIR STATE_DIR DOWNLOAD_DIR\n"
    "       brackmoss-client download FEED_URL INSTALL_DIR STATE_DIR DOWNLOAD_DIR\n"
    "       brackmoss-client start    FEED_URL INSTALL_DIR STATE_DIR DOWNLOAD_DIR UPDATER EXE\n"
    "Checks the signed release feed for the installation, downloads the package it\n"
    "offers (resuming a part left by an earlier run), or starts the updater on it.\n"
    "Prints name=value lines. Exit codes: 0 done, 1 failed, 2 usage error.\n";

const char* kind_name(bm::client::OfferKind kind) {
  switch (kind) {
    case bm::client::OfferKind::kUpToDate:
      return "up-to-date";
    case bm::client::OfferKind::kPatch:
      return "patch";
    case bm::client::OfferKind::kFull:
      return "full";
  }
  return "?";
}

int failed(const std::string& why) {
  std::fprintf(stderr, "brackmoss-client: %s\n", why.c_str());
  return 1;
}

int run_client(int argc, char** argv) {
  bm::Platform& os = bm::system_platform(argc, argv);
  bm::Result<std::vector<std::string>> args = os.arguments();
  if (!args.ok()) return failed(args.error());
  const std::vector<std::string>& a = args.value();
  if (a.size() == 2 && (a[1] == "--help" || a[1] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const bool check = a.size() == 6 && a[1] == "check";
  const bool download = a.size() == 6 && a[1] == "download";
  const bool start = a.size() == 8 && a[1] == "start";
  if (!check && !download && !start) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  bm::client::ClientConfig config;
  config.feed_url = a[2];
  config.install_dir = bm::Path(a[3]);
  config.state_dir = bm::Path(a[4]);
  config.download_dir = bm::Path(a[5]);

  bm::Result<std::unique_ptr<bm::client::Http>> http = bm::client::make_system_http();
  if (!http.ok()) return failed(http.error());
  bm::Result<bm::client::Offer> offer = bm::client::check_for_update(
      os, *http.value(), config, static_cast<std::int64_t>(std::time(nullptr)));
  if (!offer.ok()) return failed(offer.error());
  const bm::client::Offer& o = offer.value();
  std::printf("status=%s\nversion=%s\n", kind_name(o.kind), o.version.c_str());
  if (o.kind == bm::client::OfferKind::kUpToDate) return 0;
  std::printf("size=%llu\nurl=%s\n", static_cast<unsigned long long>(o.entry.size), o.url.c_str());
  if (check) return 0;

  bm::client::DownloadOptions options;
  bm::Result<bm::client::Downloaded> got =
      bm::client::download_offer(os, *http.value(), config.download_dir, o, options);
  if (!got.ok()) return failed(got.error());
  std::printf("archive=%s\nreceived=%llu\n", got.value().archive.text().c_str(),
              static_cast<unsigned long long>(got.value().bytes_received));
  if (download) return 0;

  bm::client::UpdaterLaunch launch;
  launch.updater = bm::Path(a[6]);
  launch.parent_pid = os.process_id();
  launch.archive = got.value().archive;
  launch.sha256 = o.entry.sha256;
  launch.install_dir = config.install_dir;
  launch.exe_path = bm::Path(a[7]);
  launch.version = o.version;
  launch.filename = o.entry.filename;
  launch.signature_hex = o.entry.signature_hex;
  bm::Status started = bm::client::start_updater(launch);
  if (!started.ok()) return failed(started.error());
  std::printf("updater=started\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing throws but an exhausted memory.
  try {
    return run_client(argc, argv);
  } catch (...) {
    std::fputs("brackmoss-client: unexpected failure\n", stderr);
  }
  return 1;
}
