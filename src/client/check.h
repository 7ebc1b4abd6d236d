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
  // How long the whole fetch of the feed may take: the feed is small, a
  // fetch that takes longer is a server holding the game.
  std::uint32_t feed_deadline_ms = 30000;
};

enum class OfferKind { kUpToDate, kPatch, kFull };

struct Offer {
  OfferKind kind = OfferKind::kUpToDate;
  std::string version;  // the newest release's
  FeedEntry entry;      // the package to download (none when up to date)
  std::string url;      // its absolute URL
};

// The installed build's id: the SHA-256 of its install marker's bytes as 64
// lower-case hex digits; none when there is no marker.
Result<std::optional<std::string>> installed_build_id(Platform& os, const Path& install_dir);

// The URL of `relative` beside the file at `base_url` (its query and
// fragment dropped; an empty path is "/"), each path byte outside the
// unreserved set and "/" percent-encoded.
std::string resolve_url(const std::string& base_url, const std::string& relative);

// Fetches and checks the feed and answers. `now` is the Unix time in
// seconds. Refusals: "feed ..." for a signature that does not verify,
// "feed sequence {n} is older than {m} accepted before; refusing (a replayed
// feed)", "feed expired at {t}; refusing". Up to date when the installed
// build is the feed's; a patch when one names the installed build as its
// base, unless the updater refused a patch for this build (its log ended in
// "; a full package is needed"); else the full package. Remembers the
// accepted sequence in the state folder. The whole fetch of the feed may
// take config.feed_deadline_ms; `cancel`, set from any thread, stops it
// ("check cancelled").
Result<Offer> check_for_update(Platform& os, Http& http, const ClientConfig& config,
                               std::int64_t now, const std::atomic<bool>* cancel = nullptr);


// The names in the state folder.
inline constexpr char kSequenceFileName[] = "feed-sequence";
inline constexpr char kFullNeededFileName[] = "full-needed";
inline constexpr char kUpdaterLogName[] = "brackmoss_updater.log";

}  // namespace bm::client
