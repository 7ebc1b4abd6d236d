// The update check: fetch the release feed, trust it only when it is signed
// by the release key, not older than the last feed accepted and not expired,
// and decide what this installation needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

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
};

// The installed build's id: the SHA-256 of its install marker's bytes as 64
// lower-case hex digits; none when there is no marker.
Result<std::optional<std::string>> installed_build_id(Platform& os, const Path& install_dir);
// The installed build's id and release order; no id when there is no marker.
Result<InstalledBuild> installed_build(Platform& os, const Path& install_dir);

// What the state folder remembers. A record that is not a regular file, or
// not a number, is damaged (the check then refuses every feed, as an old
// feed must not get in); a full-needed note that cannot be read is none.
Remembered read_remembered(Platform& os, const Path& state_dir);

// Whether the updater's log (its first and last lines, read within a bound)
// tells that its last run refused a patch for this installation: the run
// names install_dir as the check does and ended "; a full package is
// needed". Anything but a regular file is no record.
bool updater_refused_patch(Platform& os, const ClientConfig& config);

// Replaces the feed-sequence record so that a reader finds the old or the
// new value whatever happens: written and flushed under another name,
// renamed over it, and the folder flushed.
Status remember_sequence(Platform& os, const Path& state_dir, std::uint64_t sequence);

// The URL of `relative` beside the file at `base_url` (its query and
// fragment dropped; an empty path is "/"), each path byte outside the
// unreserved set and "/" percent-encoded.
std::string resolve_url(const std::string& base_url, const std::string& relative);

// Fetches and checks the feed and answers as decide_update does (trust.h).
// `now` is the Unix time in seconds. Refusals: "refusing the feed: ..." for a
// signature that does not verify, and decide_update's. Remembers the accepted
// sequence in the state folder.
// The whole fetch of the feed may take kFeedDeadlineMs; `cancel`, set from
// any thread, stops it ("check cancelled").
Result<Offer> check_for_update(Platform& os, Http& http, const ClientConfig& config,
                               std::int64_t now, const std::atomic<bool>* cancel = nullptr);

// The feed is small: a fetch that takes longer is a server holding the game.
inline constexpr std::uint32_t kFeedDeadlineMs = 30000;

// The names in the state folder.
inline constexpr char kSequenceFileName[] = "feed-sequence";
inline constexpr char kSequenceNewFileName[] = "feed-sequence.new";
inline constexpr char kFullNeededFileName[] = "full-needed";
inline constexpr char kUpdaterLogName[] = "brackmoss_updater.log";

}  // namespace bm::client
