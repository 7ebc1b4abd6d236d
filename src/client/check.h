// The update check: fetch the release feed, trust it only when it is signed
// by the release key, not older than the last feed accepted and not expired,
// and decide what this installation needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "client/http.h"
#include "client/trust.h"
#include "platform/platform.h"
#include "verify/feed.h"

namespace bm::client {

// What the game names: where the feed is, and three folders of its own.
struct ClientConfig {
  std::string feed_url;
  // Base URLs of mirrors of feed_url's folder ("https://host/folder/"),
  // tried in order when it fails: the feed by its file name there, the
  // packages by their paths.
  std::vector<std::string> mirrors;
  // The channel whose feed feed_url is: each channel keeps its own sequence
  // in the state folder.
  std::string channel = kDefaultChannel;
  Path install_dir;   // holds the installed build's .brackmoss-install
  Path state_dir;     // the client's memory between runs (made when missing)
  Path download_dir;  // where packages are downloaded (made when missing)
  // The release key's PEM text; empty means the key built in, the same one
  // the updater takes.
  std::string public_key_pem;
  // The updater's log, read for a refused patch; none means where the
  // updater writes it (TEMP, else TMP, else the current directory).
  std::optional<Path> updater_log;
  // The largest feed accepted.
  std::uint64_t max_feed_bytes = 1 << 20;
  // How long the whole fetch of the feed may take: the feed is small, a
  // fetch that takes longer is a server holding the game.
  std::uint32_t feed_deadline_ms = 30000;
  // Offer the full package whatever is installed (a repair).
  bool force_full = false;
};

// The installed build's id: the SHA-256 of its install marker's bytes as 64
// lower-case hex digits; none when there is no marker.
Result<std::optional<std::string>> installed_build_id(Platform& os, const Path& install_dir);
// The installed build's id and release order; no id when there is no marker.
Result<InstalledBuild> installed_build(Platform& os, const Path& install_dir);

// What the state folder remembers. A record that is not a regular file, or
// not a number, is damaged (the check then refuses every feed, as an old
// feed must not get in); a full-needed note that cannot be read is none.
Remembered read_remembered(Platform& os, const Path& state_dir,
                           const std::string& channel = kDefaultChannel);

// The record of the channel's last sequence: "feed-sequence" for the
// default channel, "feed-sequence-{channel}" for another.
std::string sequence_file_name(const std::string& channel);

// This installation's rollout bucket, 0 to kRolloutBuckets - 1: the
// "rollout-bucket" record, drawn from the platform's random source and kept
// there when it is missing or not such a number. Nothing about the player or
// the machine goes into it, so it tells nobody who the player is.
Result<std::uint32_t> rollout_bucket(Platform& os, const Path& state_dir);

// The version noted for `build` in the installed-version record; none when
// it is not there.
std::optional<std::string> noted_version(Platform& os, const Path& state_dir,
                                         const std::string& build);

// Whether an update of install_dir is running or was interrupted: its crash
// record is there, and the installation's lock is held or not.
Result<UpdateState> update_state(Platform& os, const Path& install_dir);

// The last line of the updater's log (its first and last lines read within
// a bound) when its run names install_dir as the check does; none for a run
// on another installation, or for anything but a regular file.
std::optional<std::string> updater_last_line(Platform& os, const ClientConfig& config);

// Whether that line tells that the updater refused a patch for this
// installation: "[updater failed] ...; a full package is needed".
bool updater_refused_patch(Platform& os, const ClientConfig& config);

// Replaces the record `name` of the state folder so that a reader finds the
// old or the new text whatever happens: written and flushed as
// "{name}.new", renamed over it, and the folder flushed.
Status replace_record(Platform& os, const Path& state_dir, const std::string& name,
                      std::string_view text);
// A record of the state folder: none when nothing is there; an error for
// anything but a regular file of at most `limit` bytes.
Result<std::optional<std::string>> read_state_record(Platform& os, const Path& file,
                                                     std::size_t limit = 4096);

// Replaces the feed-sequence record (replace_record).
Status remember_sequence(Platform& os, const Path& state_dir, std::uint64_t sequence,
                         const std::string& channel = kDefaultChannel);

// The URL of `relative` beside the file at `base_url` (its query and
// fragment dropped; an empty path is "/"), each path byte outside the
// unreserved set and "/" percent-encoded.
std::string resolve_url(const std::string& base_url, const std::string& relative);

// The URLs to fetch the feed from: feed_url, then its file name at each
// mirror.
std::vector<std::string> feed_sources(const ClientConfig& config);

// Fetches and checks the feed and answers as decide_update does (trust.h).
// A source that cannot be reached, answers a 5xx or serves a feed whose
// signature or form is wrong is passed over for the next (feed_sources); the
// offer's package is at the source the feed came from first, then at the
// other sources and the feed's own mirrors.
// `now` is the Unix time in seconds. Refusals: "refusing the feed: ..." for a
// signature that does not verify, and decide_update's. Remembers the accepted
// sequence in the state folder.
// The whole fetch of the feed may take config.feed_deadline_ms; `cancel`, set
// from any thread, stops it ("check cancelled").
Result<Offer> check_for_update(Platform& os, Http& http, const ClientConfig& config,
                               std::int64_t now, const std::atomic<bool>* cancel = nullptr);

// The names in the state folder.
inline constexpr char kSequenceFileName[] = "feed-sequence";
inline constexpr char kSequenceNewFileName[] = "feed-sequence.new";
inline constexpr char kFullNeededFileName[] = "full-needed";
inline constexpr char kRolloutBucketFileName[] = "rollout-bucket";
inline constexpr char kInstalledVersionFileName[] = "installed-version";
inline constexpr char kUpdaterLogName[] = "brackmoss_updater.log";

}  // namespace bm::client
