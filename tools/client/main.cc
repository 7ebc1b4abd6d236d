// brackmoss-client: the game's update client driven from a shell, for
// scripts and support desks. Each command checks the feed first, as the game
// does; `download` resumes a part an earlier run (or the game) left, and
// `start` starts the updater on the finished download.
//
//   brackmoss-client check    FEED_URL INSTALL_DIR STATE_DIR DOWNLOAD_DIR
//   brackmoss-client download FEED_URL INSTALL_DIR STATE_DIR DOWNLOAD_DIR
//   brackmoss-client start    FEED_URL INSTALL_DIR STATE_DIR DOWNLOAD_DIR UPDATER EXE
//   brackmoss-client repair   FEED_URL INSTALL_DIR STATE_DIR DOWNLOAD_DIR UPDATER EXE
//   brackmoss-client status   INSTALL_DIR STATE_DIR
//   (--channel NAME before the command: FEED_URL is that channel's feed)
//
// `repair` is `start` with the full package of the current release whatever
// is installed; `status` reads the installation and the state folder only.
// Prints name=value lines. Exit codes: 0 done, 1 failed (the reason on
// stderr), 2 usage error.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "client/check.h"
#include "client/download.h"
#include "client/status.h"
#include "client/updater_command.h"
#include "platform/platform.h"
#include "verify/feed.h"

namespace {

constexpr char kUsage[] =
    "usage: brackmoss-client check    FEED_URL INSTALL_DIR STATE_DIR DOWNLOAD_DIR\n"
    "       brackmoss-client download FEED_URL INSTALL_DIR STATE_DIR DOWNLOAD_DIR\n"
    "       brackmoss-client start    FEED_URL INSTALL_DIR STATE_DIR DOWNLOAD_DIR UPDATER EXE\n"
    "       brackmoss-client repair   FEED_URL INSTALL_DIR STATE_DIR DOWNLOAD_DIR UPDATER EXE\n"
    "       brackmoss-client status   INSTALL_DIR STATE_DIR\n"
    "Checks the signed release feed for the installation, downloads the package it\n"
    "offers (resuming a part left by an earlier run), or starts the updater on it;\n"
    "repair does so with the full package of the current release whatever is\n"
    "installed (an interrupted update, a support desk's reinstall); status prints\n"
    "the installed version and build, an update running or interrupted, the\n"
    "updater's last result and the last check's error, and what the last check\n"
    "found: the channel, the release offered, whether the rollout holds it back,\n"
    "whether it is required or critical, the minimum version and the notes.\n"
    "--channel NAME before the command reads FEED_URL as that channel's feed.\n"
    "Prints name=value lines. Exit codes: 0 done, 1 failed, 2 usage error.\n";

// An interrupted offer prints as "interrupted" whatever its kind, so the status line can hide
// whether a patch or the full package follows. run_client still decides by offer.kind whether
// there is anything to download.
const char* kind_name(const bm::client::Offer& offer) {
  if (offer.interrupted) return "interrupted";
  switch (offer.kind) {
    case bm::client::OfferKind::kUpToDate:
      return "up-to-date";
    case bm::client::OfferKind::kPatch:
      return "patch";
    case bm::client::OfferKind::kFull:
      return "full";
  }
  // The switch has no default, so a compiler can warn when an enumerator is added. This return
  // covers only a value outside the listed ones.
  return "?";
}

// Returns the exit code for a failure, so a caller can report and leave in one statement. The
// reason goes to stderr, which keeps stdout to name=value lines for scripts.
int failed(const std::string& why) {
  std::fprintf(stderr, "brackmoss-client: %s\n", why.c_str());
  return 1;
}

const char* update_name(bm::client::UpdateState state) {
  switch (state) {
    case bm::client::UpdateState::kNone:
      return "none";
    case bm::client::UpdateState::kRunning:
      return "running";
    case bm::client::UpdateState::kInterrupted:
      return "interrupted";
  }
  return "?";
}

// Needs neither a feed URL nor an HTTP client: only the two folders are set in the config, and the
// other fields keep their defaults.
int print_status(bm::Platform& os, const std::string& install_dir, const std::string& state_dir) {
  bm::client::ClientConfig config;
  config.install_dir = bm::Path(install_dir);
  config.state_dir = bm::Path(state_dir);
  bm::Result<bm::client::ClientStatus> status = bm::client::read_status(os, config);
  if (!status.ok()) return failed(status.error());
  const bm::client::ClientStatus& s = status.value();
  std::printf("installed_version=%s\nbuild=%s\nupdate=%s\nupdater_result=%s\ncheck_error=%s\n",
              s.installed_version.c_str(), s.installed_build.c_str(), update_name(s.update),
              s.last_updater_result.c_str(), s.last_check_error.c_str());
  // Flags are printed here as 0 or 1 each time, while the other commands print such a line only
  // when the flag is set.
  std::printf(
      "channel=%s\noffered_version=%s\nheld_back=%d\nupdate_required=%d\ncritical=%d\n"
      "min_version=%s\nrelease_notes=%s\n",
      s.channel.c_str(), s.offered_version.c_str(), s.held_back ? 1 : 0, s.update_required ? 1 : 0,
      s.critical ? 1 : 0, s.min_version.c_str(), s.release_notes.c_str());
  return 0;
}

// Runs one command and returns the exit code. The commands that use the feed share one path:
// check, then download, then start, each leaving as soon as its own part is done. A failure at one
// step therefore stops the later ones.
int run_client(int argc, char** argv) {
  bm::Platform& os = bm::system_platform(argc, argv);
  bm::Result<std::vector<std::string>> args = os.arguments();
  if (!args.ok()) return failed(args.error());
  std::vector<std::string> a = args.value();
  // "--channel NAME" first: the feed is that channel's.
  std::string channel = bm::client::kDefaultChannel;
  // a[0] is the program name, so three elements are the least that hold the option and its value.
  // With nothing after them, one element is left and the command tests below end in the usage
  // text.
  if (a.size() >= 3 && a[1] == "--channel") {
    channel = a[2];
    // Removes elements 1 and 2, so the counts and indexes below are the same with and without the
    // option: "--channel beta check" and its four arguments go from 8 elements to 6. The name has
    // to be copied out first.
    a.erase(a.begin() + 1, a.begin() + 3);
    if (!bm::is_channel_name(channel)) {
      std::fprintf(stderr, "brackmoss-client: channel %s is not 1 to 32 of a-z, 0-9, - and _\n",
                   channel.c_str());
      return 2;
    }
  }
  // Help that was asked for goes to stdout with exit code 0; the same text after a wrong call goes
  // to stderr with 2.
  if (a.size() == 2 && (a[1] == "--help" || a[1] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // The counts include the program name and the command: four arguments make 6, six make 8. A
  // known command with the wrong number of arguments matches none of these and gets the usage
  // text.
  const bool check = a.size() == 6 && a[1] == "check";
  const bool download = a.size() == 6 && a[1] == "download";
  const bool repair = a.size() == 8 && a[1] == "repair";
  // A repair is also a start, so it follows the same path to the updater; only force_full below
  // sets it apart.
  const bool start = repair || (a.size() == 8 && a[1] == "start");
  // Must come before the config is filled: here a[2] is the installation, not the feed URL.
  if (a.size() == 4 && a[1] == "status") return print_status(os, a[2], a[3]);
  if (!check && !download && !start) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  bm::client::ClientConfig config;
  config.feed_url = a[2];
  config.install_dir = bm::Path(a[3]);
  config.state_dir = bm::Path(a[4]);
  config.download_dir = bm::Path(a[5]);
  config.force_full = repair;
  config.channel = channel;
  // A function and not a stored time, because a download can take long and each log line or record
  // needs the time at which it is written.
  const auto now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };

  bm::Result<std::unique_ptr<bm::client::Http>> http = bm::client::make_system_http();
  if (!http.ok()) return failed(http.error());
  bm::Result<bm::client::Offer> offer =
      bm::client::check_and_record(os, *http.value(), config, now());
  if (!offer.ok()) return failed(offer.error());
  const bm::client::Offer& o = offer.value();
  std::printf("status=%s\nversion=%s\n", kind_name(o), o.version.c_str());
  if (o.held_back) std::printf("held_back=1\n");
  if (o.required) std::printf("required=1\n");
  if (o.critical) std::printf("critical=1\n");
  // Nothing to fetch counts as done for download and start as well: they return 0 here without
  // size, url or archive lines, and the updater is not started.
  if (o.kind == bm::client::OfferKind::kUpToDate) return 0;
  std::printf("size=%llu\nurl=%s\n", static_cast<unsigned long long>(o.entry.size), o.url.c_str());
  if (check) return 0;

  bm::client::DownloadOptions options;
  bm::Result<bm::client::Downloaded> got =
      bm::client::download_offer(os, *http.value(), config.download_dir, o, options);
  // The result of the log write is dropped on purpose, so that a log that cannot be written does
  // not replace the download error or change the exit code.
  if (!got.ok()) {
    (void)bm::client::append_client_log(os, config.state_dir, now(),
                                        "download failed: " + got.error());
    return failed(got.error());
  }
  std::printf("archive=%s\nreceived=%llu\n", got.value().archive.text().c_str(),
              static_cast<unsigned long long>(got.value().bytes_received));
  if (download) return 0;

  bm::client::UpdaterLaunch launch;
  launch.updater = bm::Path(a[6]);
  // The updater gets this process's ID as its parent; the program returns soon after the launch,
  // so it does not keep a waiting updater long.
  launch.parent_pid = os.process_id();
  launch.archive = got.value().archive;
  // Digest, file name and signature come from the feed's entry, not from the file just downloaded,
  // so the updater is given the values the release was announced with.
  launch.sha256 = o.entry.sha256;
  launch.install_dir = config.install_dir;
  launch.exe_path = bm::Path(a[7]);
  launch.version = o.version;
  launch.filename = o.entry.filename;
  launch.signature_hex = o.entry.signature_hex;
  bm::Status started = bm::client::start_updater(launch);
  if (!started.ok()) {
    (void)bm::client::append_client_log(os, config.state_dir, now(),
                                        "updater not started: " + started.error());
    return failed(started.error());
  }
  (void)bm::client::record_updater_started(os, config, o, now());
  // Printed even if the record above could not be written, since the updater has been started by
  // then.
  std::printf("updater=started\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing throws but an exhausted memory.
  try {
    return run_client(argc, argv);
  } catch (...) {
    // An exception leaving main would end the process through std::terminate, with none of the
    // documented exit codes. A fixed text is written because building a message could need memory
    // again.
    std::fputs("brackmoss-client: unexpected failure\n", stderr);
  }
  return 1;
}
