// The update check's trust rules, with no I/O: from the verified feed, the
// installed build, what the state folder remembers, the updater's last result
// for this installation and the time, whether the feed is trusted (or the
// refusal's text), what to offer, and what to remember. Fetching, the state
// files and the download stand around it (check.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "verify/feed.h"

namespace bm::client {

// The channel a client follows unless the game names another; its state
// records keep the names they had before there were channels.
inline constexpr char kDefaultChannel[] = "stable";
// Rollout buckets are 0 to kRolloutBuckets - 1, one for each hundredth of a
// percent.
inline constexpr std::uint32_t kRolloutBuckets = 10000;

enum class OfferKind { kUpToDate, kPatch, kFull };

struct Offer {
  OfferKind kind = OfferKind::kUpToDate;
  std::string version;  // the newest release's
  std::string build;    // and its build id
  FeedEntry entry;      // the package to download (none when up to date)
  std::string url;      // its absolute URL
  // The same package on mirrors, tried in this order after `url`: each is
  // as untrusted as the first, the digest decides.
  std::vector<std::string> mirror_urls;
  // The full package offered to end an interrupted update: the updater
  // undoes what was left, installs it and relaunches the game.
  bool interrupted = false;
  // Up to date only because the release is rolled out in stages and this
  // installation's turn has not come.
  bool held_back = false;
  // The installed version is below the feed's minimum: the game must update
  // before play (the rollout does not hold it back).
  bool required = false;
  // The feed marks the offered release critical (never set when up to date).
  bool critical = false;
  std::string min_version;  // the feed's; "" for none
  std::string notes;        // the feed's release notes; "" for none
};

// The build in install_dir, as its install marker tells.
struct InstalledBuild {
  std::optional<std::string> id;  // none: no marker
  // The release order its package was made with: no feed of a lower
  // sequence is trusted over it, whatever the state folder remembers (a
  // fresh installation has nothing there). None for a build made before
  // builds carried one.
  std::optional<std::uint64_t> release_order;
};

// What the state folder remembers between checks.
struct Remembered {
  // The sequence of the last feed accepted; none when there is no record.
  std::optional<std::uint64_t> sequence;
  // The record is there but is not a number: it must not let an old feed in.
  bool sequence_damaged = false;
  std::string sequence_file;  // named in the refusal of a damaged record
  // The build the updater refused a patch for (it needs the full package).
  std::optional<std::string> full_needed_for;
};

// Whether an update of the installation is under way: its crash record is
// there, and the run that wrote it still holds the installation's lock
// (running) or no longer does (interrupted: its files may be of two builds).
enum class UpdateState { kNone, kRunning, kInterrupted };

struct TrustInputs {
  // The channel this installation follows: a format 2 feed must name it; a
  // format 1 feed, which names none, serves the default channel only.
  std::string channel = kDefaultChannel;
  InstalledBuild installed;
  // The installed build's version as the state folder noted it; none when
  // not known (then no minimum version can require an update).
  std::optional<std::string> installed_version;
  // This installation's rollout bucket (0 to kRolloutBuckets - 1), drawn
  // once at random; none when it could not be had (then only a whole
  // rollout reaches it).
  std::optional<std::uint32_t> rollout_bucket;
  UpdateState update = UpdateState::kNone;
  // The full package whatever is installed (a support desk's repair).
  bool force_full = false;
  Remembered remembered;
  // The updater's last run on this installation refused a patch.
  bool updater_refused_patch = false;
  std::int64_t now = 0;  // Unix seconds
};

struct TrustDecision {
  Offer offer;  // its url is left to the caller
  // To be written to the state folder when set.
  std::optional<std::uint64_t> remember_sequence;
  std::optional<std::string> remember_full_needed_for;
};

// Refusals: "an update of this installation is running; check again when it
// has ended", "refusing the feed: it is for channel {c}, not {mine}",
// "refusing the feed: format 1 names no channel, and this installation
// follows {mine}", "{file} is damaged; delete it to trust the next feed", "refusing
// the feed: its sequence {n} is older than {m} accepted before (a replayed
// feed)", "refusing the feed: its sequence {n} is older than the release
// order {m} of the installed build (a replayed feed)", "refusing the feed: it
// expired at Unix time {t} ({UTC time})". The full package over an
// interrupted update or when forced; up to date when the installed build
// is the feed's, or when the installation's bucket is outside the rollout
// and the update is not required; a patch when one names the installed build
// as its base, is smaller than the full package and no patch was refused for
// this build; else the full package.
Result<TrustDecision> decide_update(const Feed& feed, const TrustInputs& in);

// Whether version `a` is older than `b`: their "."-separated parts compared
// from the front, as numbers when both are digits, else by their bytes; a
// version that is a leading part of the other is older ("2" < "2.0").
bool version_less(std::string_view a, std::string_view b);

// "YYYY-MM-DD HH:MM:SS UTC" of a Unix time.
std::string utc_text(std::int64_t unix_seconds);

}  // namespace bm::client
