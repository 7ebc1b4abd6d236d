#include "client/trust.h"

#include <algorithm>

namespace bm::client {

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian), without the
// C library's time zone state, so the text is the same on every system.
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

std::string two(unsigned value) {
  return std::string(1, static_cast<char>('0' + value / 10)) + static_cast<char>('0' + value % 10);
}

// The next "."-separated part of `text`, taken off its front.
std::string_view next_part(std::string_view& text) {
  const std::size_t dot = text.find('.');
  const std::string_view part = text.substr(0, dot);
  text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
  return part;
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// -1, 0 or 1 as `a` is below, equal to or above `b`.
int compare_parts(std::string_view a, std::string_view b) {
  if (all_digits(a) && all_digits(b)) {
    // As numbers of any length: without leading zeros, the longer is larger.
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  }
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

bool version_less(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    if (a.empty()) return true;
    if (b.empty()) return false;
    const int c = compare_parts(next_part(a), next_part(b));
    if (c != 0) return c < 0;
  }
  return false;
}

std::string utc_text(std::int64_t unix_seconds) {
  std::int64_t days = unix_seconds / 86400;
  std::int64_t rest = unix_seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  const auto seconds = static_cast<unsigned>(rest);
  return std::to_string(year) + "-" + two(month) + "-" + two(day) + " " + two(seconds / 3600) +
         ":" + two(seconds / 60 % 60) + ":" + two(seconds % 60) + " UTC";
}

Result<TrustDecision> decide_update(const Feed& feed, const TrustInputs& in) {
  const Remembered& remembered = in.remembered;
  if (in.update == UpdateState::kRunning) {
    return Error{"an update of this installation is running; check again when it has ended"};
  }
  if (feed.format == 1 && in.channel != kDefaultChannel) {
    return Error{"refusing the feed: format 1 names no channel, and this installation follows " +
                 in.channel};
  }
  if (feed.format != 1 && feed.channel != in.channel) {
    return Error{"refusing the feed: it is for channel " + feed.channel + ", not " + in.channel};
  }
  if (remembered.sequence_damaged) {
    return Error{remembered.sequence_file + " is damaged; delete it to trust the next feed"};
  }
  if (remembered.sequence && feed.sequence < *remembered.sequence) {
    return Error{"refusing the feed: its sequence " + std::to_string(feed.sequence) +
                 " is older than " + std::to_string(*remembered.sequence) +
                 " accepted before (a replayed feed)"};
  }
  const std::optional<std::uint64_t>& order = in.installed.release_order;
  if (order && feed.sequence < *order) {
    return Error{"refusing the feed: its sequence " + std::to_string(feed.sequence) +
                 " is older than the release order " + std::to_string(*order) +
                 " of the installed build (a replayed feed)"};
  }
  // A feed is good until the second before its expiry.
  if (feed.expires <= in.now) {
    return Error{"refusing the feed: it expired at Unix time " + std::to_string(feed.expires) +
                 " (" + utc_text(feed.expires) + ")"};
  }

  TrustDecision out;
  if (!remembered.sequence || feed.sequence > *remembered.sequence) {
    out.remember_sequence = feed.sequence;
  }
  out.offer.version = feed.version;
  out.offer.min_version = feed.min_version;
  out.offer.notes = feed.notes;
  const std::optional<std::string>& id = in.installed.id;
  // A game too old for the servers must update, whatever its turn.
  out.offer.required = !feed.min_version.empty() && in.installed_version &&
                       version_less(*in.installed_version, feed.min_version) &&
                       !(id && *id == feed.build);
  out.offer.critical = feed.critical;
  if (in.update == UpdateState::kInterrupted || in.force_full) {
    // The marker may already be the new build's over files of the old one.
    out.offer.interrupted = in.update == UpdateState::kInterrupted;
    out.offer.kind = OfferKind::kFull;
    out.offer.entry = feed.full;
    return out;
  }
  if (id && *id == feed.build) {
    out.offer.critical = false;
    return out;
  }

  // A refused patch is remembered by the build it was refused for, so the
  // full package stays the answer after the log is gone, for that build only.
  if (id && in.updater_refused_patch && remembered.full_needed_for != id) {
    out.remember_full_needed_for = *id;
  }
  // Bucket b takes the release from a rollout above b hundredths of a
  // percent: a share of 10 % reaches buckets 0 to 999, and every bucket
  // that took it at 10 % takes it at 25 %.
  const bool in_turn =
      feed.rollout >= kRolloutBuckets || (in.rollout_bucket && *in.rollout_bucket < feed.rollout);
  if (!in_turn && !out.offer.required) {
    out.offer.held_back = true;
    out.offer.critical = false;
    return out;
  }
  const bool patch_refused = id && (in.updater_refused_patch || remembered.full_needed_for == *id);
  out.offer.kind = OfferKind::kFull;
  out.offer.entry = feed.full;
  if (id && !patch_refused) {
    for (const FeedEntry& patch : feed.patches) {
      // The smaller download: a patch no smaller than the package is no gain.
      if (patch.base == *id && patch.size < feed.full.size) {
        out.offer.kind = OfferKind::kPatch;
        out.offer.entry = patch;
      }
    }
  }
  return out;
}

}  // namespace bm::client
