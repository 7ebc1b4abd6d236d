// The check's trust rules as a table: each row a feed, an installation, a
// state folder and a time, and what the check must answer.
#include "client/trust.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace bm::client {
namespace {

// The three ids differ in every character and none is empty, so a decision that confuses the
// installed build, the feed's build and an unrelated one gives a wrong answer in some row.
const std::string kOld(64, '1');    // the installed 1.0
const std::string kNew(64, '2');    // the feed's 2.0
const std::string kOther(64, '3');  // some other build
// Time is an input of the decision, not read from a clock, so rows can sit exactly one second
// either side of expiry and expect a fixed date text.
constexpr std::int64_t kNow = 1'800'000'000;

// Leaves format, channel and rollout at their defaults, which the decision treats as a format 1
// feed; release control tests set them on top. The default patch size of 40 is below the package's
// 100, so a matching patch wins unless a row passes a larger size.
Feed feed_of(std::uint64_t sequence, std::int64_t expires, std::uint64_t patch_size = 40) {
  Feed feed;
  feed.sequence = sequence;
  feed.expires = expires;
  feed.version = "2.0";
  feed.build = kNew;
  // An empty base marks the package that fits any installation; the 100 is the size that patches
  // are measured against.
  feed.full = {"", 100, std::string(64, 'a'), "update-2.0.zip", "aa", "update-2.0.zip"};
  // This patch comes first and is the smallest of the two, yet fits another build. Taking the
  // first or the cheapest entry instead of matching the base would offer p09.zip to an installed
  // 1.0 and fail the rows that expect p10.zip.
  feed.patches.push_back(
      {kOther, 10, std::string(64, 'c'), "patch-0.9-2.0.zip", "cc", "patches/p09.zip"});
  // Its file name is not its path, so that a mix-up of the two shows.
  feed.patches.push_back(
      {kOld, patch_size, std::string(64, 'b'), "patch-1.0-2.0.zip", "bb", "patches/p10.zip"});
  return feed;
}

// What the check must answer: a refusal starting with `error`, or the offer
// and what to remember.
struct Want {
  // Empty means the decision must succeed. A refusal is compared as a prefix, so a row may leave
  // out the end of a long message.
  std::string error;
  OfferKind kind = OfferKind::kUpToDate;
  std::string path;  // of the offered entry
  // Empty is an expectation too: the decision must then ask for no new sequence to be stored.
  std::optional<std::uint64_t> remember;
  // The build id to note when its patch was refused; empty demands that nothing new is noted.
  std::optional<std::string> remember_full_needed;
};
// The fields after the error are placeholders, as the loop goes on to the next row once the
// refusal matches.
Want refused(std::string error) { return {std::move(error), OfferKind::kUpToDate, "", {}, {}}; }
// With both defaults the row states that the check succeeds and leaves the stored state as it is,
// which is what a repeated feed must do.
Want offered(OfferKind kind, std::string path, std::optional<std::uint64_t> remember = {},
             std::optional<std::string> full_needed = {}) {
  return {"", kind, std::move(path), remember, std::move(full_needed)};
}

// The rows fill this by position, so a field added in the middle shifts the values of all rows
// below. An empty pair of braces stands for an absent value in the optional fields.
struct Row {
  const char* what;
  Feed feed;
  // Absent when the installation has no marker; no patch can then be matched and the full package
  // is the answer.
  std::optional<std::string> installed;
  std::optional<std::uint64_t> order;  // the installed build's release order
  std::optional<std::uint64_t> remembered;
  // Kept apart from an absent sequence: absent lets the first feed in, damaged refuses whatever
  // comes until the file is deleted.
  bool damaged = false;
  // Counts just for the build it names. With 1.0 installed, a note for 1.0 turns the patch into
  // the full package, and a note for another build changes nothing.
  std::optional<std::string> full_needed_for;
  bool updater_refused = false;
  Want want;
};

// A feed's sequence is held against two floors, the remembered one and the installed build's
// release order, and must reach both. With 100 remembered, 99 is refused, 100 passes with nothing
// to store, and 101 passes and is stored. Sequence 120 clears a memory of 110 but still fails
// against a release order of 150.
TEST(TrustRulesTest, DecidesFromFeedInstallationStateAndTime) {
  // The boundary rows come in pairs. A feed must expire later than now: kNow is refused, kNow + 1
  // accepted. A patch must be smaller than the package: 100 against 100 gives the full package, 99
  // gives the patch. A sequence equal to the release order, 150 against 150, is accepted.
  const Row kRows[] = {
      {"first check: the patch for the installed build",
       feed_of(100, kNow + 60),
       kOld,
       {},
       {},
       false,
       {},
       false,
       offered(OfferKind::kPatch, "patches/p10.zip", 100u)},
      {"an equal sequence is the same feed again",
       feed_of(100, kNow + 60),
       kOld,
       {},
       100u,
       false,
       {},
       false,
       offered(OfferKind::kPatch, "patches/p10.zip")},
      {"a newer feed moves the sequence on",
       feed_of(101, kNow + 60),
       kOld,
       {},
       100u,
       false,
       {},
       false,
       offered(OfferKind::kPatch, "patches/p10.zip", 101u)},
      {"a replayed older feed",
       feed_of(99, kNow + 60),
       kOld,
       {},
       100u,
       false,
       {},
       false,
       refused("refusing the feed: its sequence 99 is older than 100 accepted before (a replayed "
               "feed)")},
      {"a damaged record lets no feed in",
       feed_of(100, kNow + 60),
       kOld,
       {},
       {},
       true,
       {},
       false,
       refused("state/feed-sequence is damaged; delete it to trust the next feed")},
      {"expired a second ago",
       feed_of(100, kNow - 1),
       kOld,
       {},
       {},
       false,
       {},
       false,
       refused("refusing the feed: it expired at Unix time 1799999999 (2027-01-15 07:59:59 UTC)")},
      {"expiring this second is expired",
       feed_of(100, kNow),
       kOld,
       {},
       {},
       false,
       {},
       false,
       refused("refusing the feed: it expired at Unix time 1800000000")},
      {"good for one more second",
       feed_of(100, kNow + 1),
       kOld,
       {},
       {},
       false,
       {},
       false,
       offered(OfferKind::kPatch, "patches/p10.zip", 100u)},
      {"the installed build is the feed's",
       feed_of(100, kNow + 60),
       kNew,
       {},
       {},
       false,
       {},
       false,
       offered(OfferKind::kUpToDate, "", 100u)},
      {"no marker: the full package",
       feed_of(100, kNow + 60),
       {},
       {},
       {},
       false,
       {},
       false,
       offered(OfferKind::kFull, "update-2.0.zip", 100u)},
      {"no patch for this build",
       feed_of(100, kNow + 60),
       std::string(64, '4'),
       {},
       {},
       false,
       {},
       false,
       offered(OfferKind::kFull, "update-2.0.zip", 100u)},
      {"the updater refused the patch: noted for this build",
       feed_of(100, kNow + 60),
       kOld,
       {},
       100u,
       false,
       {},
       true,
       offered(OfferKind::kFull, "update-2.0.zip", {}, kOld)},
      {"a noted refusal holds after the log is gone",
       feed_of(100, kNow + 60),
       kOld,
       {},
       100u,
       false,
       kOld,
       false,
       offered(OfferKind::kFull, "update-2.0.zip")},
      {"a refusal noted for another build",
       feed_of(100, kNow + 60),
       kOld,
       {},
       100u,
       false,
       kOther,
       false,
       offered(OfferKind::kPatch, "patches/p10.zip")},
      {"a patch as large as the package",
       feed_of(100, kNow + 60, 100),
       kOld,
       {},
       100u,
       false,
       {},
       false,
       offered(OfferKind::kFull, "update-2.0.zip")},
      {"a patch one byte smaller",
       feed_of(100, kNow + 60, 99),
       kOld,
       {},
       100u,
       false,
       {},
       false,
       offered(OfferKind::kPatch, "patches/p10.zip")},
      {"a fresh installation of a newer release",
       feed_of(100, kNow + 60),
       kOther,
       150u,
       {},
       false,
       {},
       false,
       refused("refusing the feed: its sequence 100 is older than the release order 150 of the "
               "installed build (a replayed feed)")},
      {"the release order above a lower memory",
       feed_of(120, kNow + 60),
       kOther,
       150u,
       110u,
       false,
       {},
       false,
       refused("refusing the feed: its sequence 120 is older than the release order 150 of the "
               "installed build")},
      {"a feed at the installed build's order",
       feed_of(150, kNow + 60),
       kNew,
       150u,
       {},
       false,
       {},
       false,
       offered(OfferKind::kUpToDate, "", 150u)},
      {"a feed above the order",
       feed_of(151, kNow + 60),
       kOther,
       150u,
       {},
       false,
       {},
       false,
       offered(OfferKind::kPatch, "patches/p09.zip", 151u)},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    TrustInputs in;
    in.installed.id = row.installed;
    in.installed.release_order = row.order;
    in.remembered.sequence = row.remembered;
    in.remembered.sequence_damaged = row.damaged;
    // The refusal of a damaged record quotes this name, so that the user knows which file to
    // delete.
    in.remembered.sequence_file = "state/feed-sequence";
    in.remembered.full_needed_for = row.full_needed_for;
    in.updater_refused_patch = row.updater_refused;
    in.now = kNow;
    Result<TrustDecision> decided = decide_update(row.feed, in);
    const Want& want = row.want;
    // A refusal carries no decision, so the value must not be read; the row ends here.
    if (!want.error.empty()) {
      ASSERT_FALSE(decided.ok());
      // The whole message is printed on failure, since the comparison itself shows just the
      // cut-off start.
      EXPECT_EQ(decided.error().substr(0, want.error.size()), want.error) << decided.error();
      continue;
    }
    ASSERT_TRUE(decided.ok()) << decided.error();
    const TrustDecision& d = decided.value();
    EXPECT_EQ(d.offer.kind, want.kind);
    // The version is filled in even when the answer is up to date.
    EXPECT_EQ(d.offer.version, "2.0");
    // For an up-to-date answer the expected path is empty, so an entry left in the offer by
    // mistake shows here.
    EXPECT_EQ(d.offer.entry.path, want.path);
    // The path alone would not prove that the patch fits, so its base is checked against the
    // installed id. Reading the optional is fine because the rows that expect a patch all name an
    // installed build.
    if (want.kind == OfferKind::kPatch) {
      EXPECT_EQ(d.offer.entry.base, *row.installed);
    }
    // Compared in all accepted rows, also where nothing is expected, so a needless write fails as
    // surely as a missing one.
    EXPECT_EQ(d.remember_sequence, want.remember);
    EXPECT_EQ(d.remember_full_needed_for, want.remember_full_needed);
  }
}

// Over an update under way: a running one is left alone, an interrupted one
// (whatever its marker says) and a repair get the full package; a feed that
// is not trusted is refused all the same.
TEST(TrustRulesTest, AnUpdateUnderWayDecidesBeforeTheBuilds) {
  // The order of the rules shows in the rows: a running update refuses a feed that is otherwise
  // good, and an expired feed is refused even when an interrupted update waits for repair. After
  // that, interruption and repair override the build comparison, which would have said up to date
  // for the new build.
  const struct {
    const char* what;
    UpdateState update;
    bool force_full;
    std::string installed;
    std::int64_t expires;
    std::string error;
    OfferKind kind;
    // Set in the offer for an interrupted update alone; a repair asked for by hand also gets the
    // full package but leaves this false.
    bool interrupted;
  } kCases[] = {
      {"running", UpdateState::kRunning, false, kOld, kNow + 60,
       "an update of this installation is running; check again when it has ended",
       OfferKind::kUpToDate, false},
      {"interrupted over the new marker", UpdateState::kInterrupted, false, kNew, kNow + 60, "",
       OfferKind::kFull, true},
      {"interrupted over the old marker", UpdateState::kInterrupted, false, kOld, kNow + 60, "",
       OfferKind::kFull, true},
      {"interrupted, the feed expired", UpdateState::kInterrupted, false, kOld, kNow,
       "refusing the feed: it expired", OfferKind::kUpToDate, false},
      {"repair of an up-to-date build", UpdateState::kNone, true, kNew, kNow + 60, "",
       OfferKind::kFull, false},
      {"no update under way", UpdateState::kNone, false, kNew, kNow + 60, "", OfferKind::kUpToDate,
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TrustInputs in;
    in.installed.id = c.installed;
    in.update = c.update;
    // The repair row and the last row differ in this flag and nothing else, which shows that it is
    // what turns up to date into a full package.
    in.force_full = c.force_full;
    in.now = kNow;
    Result<TrustDecision> decided = decide_update(feed_of(100, c.expires), in);
    if (!c.error.empty()) {
      ASSERT_FALSE(decided.ok());
      EXPECT_EQ(decided.error().substr(0, c.error.size()), c.error);
      continue;
    }
    ASSERT_TRUE(decided.ok()) << decided.error();
    EXPECT_EQ(decided.value().offer.kind, c.kind);
    EXPECT_EQ(decided.value().offer.interrupted, c.interrupted);
    // An up-to-date answer has no package to compare; the package path proves that the 1.0 patch
    // was passed over although its base matches the old marker.
    if (c.kind == OfferKind::kFull) {
      EXPECT_EQ(decided.value().offer.entry.path, "update-2.0.zip");
    }
  }
}

// Format 2's release control: whose turn a staged rollout has come to, a
// halt, a minimum version that overrides the turn, the critical flag, and
// the channel a feed must be for.
TEST(TrustRulesTest, ChannelsRolloutsAndRequiredVersions) {
  // Raises the plain feed to format 2. The rollout is in steps of 0.01 %, so 10000 is everyone,
  // 1000 is 10 % and 5 is 0.05 %.
  const auto two = [](std::uint64_t sequence, std::uint32_t rollout,
                      std::string channel = "stable") {
    Feed feed = feed_of(sequence, kNow + 60);
    feed.format = 2;
    feed.channel = std::move(channel);
    feed.rollout = rollout;
    return feed;
  };
  // The defaults let a row stop early, but a flag left out is still checked: it must be false.
  struct Case {
    const char* what;
    Feed feed;
    // Runs after the loop has filled in an installed 1.0 and the time, so a row states just what
    // differs and may replace the installed build.
    std::function<void(TrustInputs&)> set;
    std::string error;  // the refusal's start; "" for an offer
    OfferKind kind = OfferKind::kUpToDate;
    bool held_back = false;
    bool required = false;
    bool critical = false;
    // Unlike the first table, empty here means not checked.
    std::optional<std::uint64_t> remember = {};
  };
  // The returned function outlives this call, so it holds its own copy of the number; a reference
  // would dangle.
  const auto bucket = [](std::uint32_t b) {
    return [b](TrustInputs& in) { in.rollout_bucket = b; };
  };
  // Critical does not jump the queue. At 25 % bucket 2499 is offered the release and flagged,
  // while 2500 waits like any other and sees no flag.
  Feed critical = two(100, 2500);
  critical.critical = true;
  // Pairs a halt with a minimum version, so an offer made to a 1.0 or 1.9 installation can come
  // from the minimum alone.
  Feed minimum = two(100, 0);
  minimum.min_version = "1.10";
  // A bucket is in when it is below the rollout: 999 < 1000 passes, 1000 does not, and 0 < 0
  // fails, which makes rollout 0 a halt. Without a bucket even 9999 holds the release back, while
  // 10000 needs none. A feed that is held back still moves the remembered sequence on, so the halt
  // at 101 cannot be undone by replaying 100.
  const Case kCases[] = {
      {"a whole rollout reaches the last bucket", two(100, 10000), bucket(9999), "",
       OfferKind::kPatch, false, false, false, 100u},
      {"a whole rollout needs no bucket", two(100, 10000), [](TrustInputs&) {}, "",
       OfferKind::kPatch},
      {"10 %: bucket 999 is in", two(100, 1000), bucket(999), "", OfferKind::kPatch},
      {"10 %: bucket 1000 waits, up to date", two(100, 1000), bucket(1000), "",
       OfferKind::kUpToDate, true, false, false, 100u},
      {"0.05 %: bucket 4 is in", two(100, 5), bucket(4), "", OfferKind::kPatch},
      {"no bucket: only a whole rollout", two(100, 9999), [](TrustInputs&) {}, "",
       OfferKind::kUpToDate, true},
      {"a halt stops bucket 0", two(101, 0), bucket(0), "", OfferKind::kUpToDate, true, false,
       false, 101u},
      {"a halt, the new build installed: up to date", two(101, 0),
       [](TrustInputs& in) {
         // Bucket 0 would be held by the halt, but with the feed's build installed there is
         // nothing to hold back and the flag stays false.
         in.rollout_bucket = 0;
         in.installed.id = kNew;
       },
       "", OfferKind::kUpToDate, false},
      {"a halt does not leave an interrupted update half done", two(101, 0),
       [](TrustInputs& in) {
         // The full package is offered despite the halt, because an installation stopped half-way
         // needs it to become whole.
         in.rollout_bucket = 0;
         in.update = UpdateState::kInterrupted;
       },
       "", OfferKind::kFull},
      {"below the minimum: required, whatever the halt", minimum,
       [](TrustInputs& in) {
         // 1.9 is below 1.10 since the parts compare as numbers; a plain text comparison would put
         // it above and leave this installation halted.
         in.rollout_bucket = 0;
         in.installed_version = "1.9";
       },
       "", OfferKind::kPatch, false, true},
      {"at the minimum: not required, held by the halt", minimum,
       [](TrustInputs& in) {
         // The minimum itself is enough: 1.10 is not less than 1.10, so the halt applies again.
         in.rollout_bucket = 0;
         in.installed_version = "1.10";
       },
       "", OfferKind::kUpToDate, true, false},
      {"version not known: not required", minimum, bucket(0), "", OfferKind::kUpToDate, true,
       false},
      {"the minimum reached by the feed's own build", minimum,
       [](TrustInputs& in) {
         // The version text says 1.0, below the minimum, but the id is the feed's own build. The
         // id decides, otherwise the same release would be demanded again and again.
         in.installed.id = kNew;
         in.installed_version = "1.0";
       },
       "", OfferKind::kUpToDate, false, false},
      {"a critical release offered", critical, bucket(2499), "", OfferKind::kPatch, false, false,
       true},
      {"a critical release not yet this bucket's turn", critical, bucket(2500), "",
       OfferKind::kUpToDate, true, false, false},
      {"a critical release installed", critical,
       [](TrustInputs& in) {
         in.rollout_bucket = 0;
         in.installed.id = kNew;
       },
       "", OfferKind::kUpToDate},
      {"the beta feed served to a stable installation", two(100, 10000, "beta"),
       [](TrustInputs&) {}, "refusing the feed: it is for channel beta, not stable"},
      {"the stable feed served on beta", two(100, 10000),
       [](TrustInputs& in) { in.channel = "beta"; },
       "refusing the feed: it is for channel stable, not beta"},
      {"a format 1 feed on beta", feed_of(100, kNow + 60),
       [](TrustInputs& in) { in.channel = "beta"; },
       "refusing the feed: format 1 names no channel, and this installation follows beta"},
      {"a format 1 feed on stable", feed_of(100, kNow + 60), [](TrustInputs&) {}, "",
       OfferKind::kPatch},
      // The beta build installed (release order 250) and beta's record at 300:
      // stable's own record, 202, is the one that counts.
      {"back on stable after beta: stable's record", two(260, 10000),
       [](TrustInputs& in) {
         // Sequence 260 clears both the record of 202 and the release order of 250, and is what
         // gets remembered.
         in.installed.id = kOther;
         in.installed.release_order = 250;
         in.remembered.sequence = 202;
       },
       "", OfferKind::kPatch, false, false, false, 260u},
      {"back on stable, never past the beta build's release order", two(203, 10000),
       [](TrustInputs& in) {
         // Sequence 203 is newer than the record of 202, so the release order of 250 is the one
         // rule left that refuses it.
         in.installed.id = kOther;
         in.installed.release_order = 250;
         in.remembered.sequence = 202;
       },
       "refusing the feed: its sequence 203 is older than the release order 250"},
      {"a beta feed of its own channel", two(300, 10000, "beta"),
       [](TrustInputs& in) { in.channel = "beta"; }, "", OfferKind::kPatch},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TrustInputs in;
    in.installed.id = kOld;
    in.now = kNow;
    // Must come after the defaults above, or they would overwrite the row's own installed build.
    c.set(in);
    Result<TrustDecision> decided = decide_update(c.feed, in);
    if (!c.error.empty()) {
      ASSERT_FALSE(decided.ok());
      EXPECT_EQ(decided.error().substr(0, c.error.size()), c.error) << decided.error();
      continue;
    }
    ASSERT_TRUE(decided.ok()) << decided.error();
    const Offer& o = decided.value().offer;
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.held_back, c.held_back);
    EXPECT_EQ(o.required, c.required);
    EXPECT_EQ(o.critical, c.critical);
    // The minimum is passed through from the feed even when the offer is held back or not
    // required.
    EXPECT_EQ(o.min_version, c.feed.min_version);
    // Rows that are about something else leave the sequence out, and it is not compared for them.
    if (c.remember) {
      EXPECT_EQ(decided.value().remember_sequence, c.remember);
    }
  }
}

// Runs of digits compare by value: 9 is below 10, and 02 equals 2, so neither order is less. A
// version that ends first is the smaller, as 2 against 2.0, and other text goes by its characters.
// The twenty-digit case is beyond 64 bits, so a parse into an integer would overflow and could
// order the pair wrongly.
TEST(TrustRulesTest, VersionOrder) {
  const struct {
    const char* a;
    const char* b;
    bool less;
  } kCases[] = {
      {"1.9", "1.10", true},
      {"1.10", "1.9", false},
      {"2.0", "2.0", false},
      {"2", "2.0", true},
      {"2.0", "2", false},
      {"1.02", "1.2", false},
      {"1.2", "1.02", false},
      {"0.9.9", "1.0", true},
      {"1.0-beta", "1.0-rc", true},
      {"10", "9", false},
      {"99999999999999999999", "100000000000000000000", true},
      {"1.a", "1.b", true},
      {"", "0", true},
  };
  for (const auto& c : kCases) EXPECT_EQ(version_less(c.a, c.b), c.less) << c.a << " " << c.b;
}

// The times sit at the edges of the calendar arithmetic: the leap day of 2000, the last second of
// a day, and 2100, which is past the range of a signed 32-bit time. For -1 the day must be rounded
// down to the one before 1970; cutting towards zero would leave a negative time of day.
TEST(TrustRulesTest, UtcTextOfUnixTimes) {
  const struct {
    std::int64_t seconds;
    const char* text;
  } kCases[] = {
      {0, "1970-01-01 00:00:00 UTC"},          {951782400, "2000-02-29 00:00:00 UTC"},
      {1767311999, "2026-01-01 23:59:59 UTC"}, {4102444800, "2100-01-01 00:00:00 UTC"},
      {-1, "1969-12-31 23:59:59 UTC"},
  };
  for (const auto& c : kCases) EXPECT_EQ(utc_text(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace bm::client
