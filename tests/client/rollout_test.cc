// The rollout bucket in the state folder and what a staged rollout does with
// it over many installations.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/check.h"
#include "client/trust.h"
#include "support/faulty_platform.h"
#include "support/memory_platform.h"
#include "support/test_util.h"

namespace bm::client {
namespace {

using test::MemoryPlatform;

const Path kState("C:\\Users\\player\\AppData\\Local\\Brackmoss\\update");
constexpr std::int64_t kNow = 1'800'000'000;
const std::string kOld(64, '1');
const std::string kNew(64, '2');

Feed rollout_feed(std::uint64_t sequence, std::uint32_t rollout) {
  Feed feed;
  feed.format = 2;
  feed.channel = kDefaultChannel;
  feed.rollout = rollout;
  feed.sequence = sequence;
  feed.expires = kNow + 3600;
  feed.version = "2.0";
  feed.build = kNew;
  feed.full = {"", 100, std::string(64, 'a'), "update-2.0.zip", "aa", "update-2.0.zip"};
  feed.patches.push_back({kOld, 40, std::string(64, 'b'), "patch-1.0-2.0.zip", "bb", "p.zip"});
  return feed;
}

// One installation of 1.0: its own machine, the same folder names as every
// other (nothing but the random source can set two apart).
struct Installation {
  explicit Installation(std::uint64_t seed) : os(MemoryPlatform::Rules::kWindows) {
    os.set_random_seed(seed);
    EXPECT_TRUE(os.create_directories(kState).ok());
  }
  // Whether the check offers 2.0 under `feed`.
  bool takes(const Feed& feed) {
    TrustInputs in;
    in.installed.id = kOld;
    in.now = kNow;
    Result<std::uint32_t> bucket = rollout_bucket(os, kState);
    EXPECT_TRUE(bucket.ok()) << bucket.error();
    if (bucket.ok()) in.rollout_bucket = bucket.value();
    Result<TrustDecision> decided = decide_update(feed, in);
    EXPECT_TRUE(decided.ok()) << decided.error();
    return decided.ok() && decided.value().offer.kind != OfferKind::kUpToDate;
  }
  MemoryPlatform os;
};

// 10 % of 10,000 installations take the release, between 9 % and 11 %; at
// 25 % every one of them still does; a halt stops them all, and lifting it
// lets the same ones in again.
TEST(RolloutTest, AShareOfTenThousandInstallationsTakesTheRelease) {
  constexpr std::size_t kInstallations = 10000;
  std::vector<bool> at10(kInstallations);
  std::size_t taken10 = 0;
  std::size_t taken25 = 0;
  std::size_t halted = 0;
  std::size_t after_halt = 0;
  for (std::size_t i = 0; i < kInstallations; ++i) {
    Installation one(/*seed=*/i);
    at10[i] = one.takes(rollout_feed(100, 1000));
    taken10 += at10[i] ? 1u : 0u;
    const bool at25 = one.takes(rollout_feed(101, 2500));
    taken25 += at25 ? 1u : 0u;
    // A stage grows: nobody in at 10 % is out at 25 %.
    if (at10[i] && !at25) ADD_FAILURE() << "installation " << i << " left at 25 %";
    halted += one.takes(rollout_feed(102, 0)) ? 1u : 0u;
    after_halt += one.takes(rollout_feed(103, 1000)) == at10[i] ? 0u : 1u;
  }
  EXPECT_GE(taken10, 900u);
  EXPECT_LE(taken10, 1100u);
  EXPECT_GE(taken25, 2300u);
  EXPECT_LE(taken25, 2700u);
  EXPECT_EQ(halted, 0u);
  EXPECT_EQ(after_halt, 0u);
}

// The bucket is drawn once and kept; a record that is no bucket is drawn
// anew; without a random source there is no bucket and nothing is written.
TEST(RolloutTest, TheBucketIsDrawnOnceAndKept) {
  MemoryPlatform os(MemoryPlatform::Rules::kWindows);
  os.set_random_seed(7);
  ASSERT_TRUE(os.create_directories(kState).ok());
  Result<std::uint32_t> first = rollout_bucket(os, kState);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_LT(first.value(), kRolloutBuckets);
  EXPECT_EQ(test::read_file(os, kState.join(kRolloutBucketFileName)),
            std::to_string(first.value()) + "\n");
  for (int again = 0; again < 3; ++again) {
    Result<std::uint32_t> kept = rollout_bucket(os, kState);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept.value(), first.value());
  }

  for (const char* damaged : {"10000\n", "-1\n", "12x\n", "", "99999999999999999999\n"}) {
    SCOPED_TRACE(damaged);
    ASSERT_TRUE(os.write_durably(kState.join(kRolloutBucketFileName), damaged).ok());
    Result<std::uint32_t> drawn = rollout_bucket(os, kState);
    ASSERT_TRUE(drawn.ok()) << drawn.error();
    EXPECT_LT(drawn.value(), kRolloutBuckets);
    EXPECT_EQ(test::read_file(os, kState.join(kRolloutBucketFileName)),
              std::to_string(drawn.value()) + "\n");
  }

  // The platform's default: no random source at all.
  MemoryPlatform fresh(MemoryPlatform::Rules::kWindows);
  ASSERT_TRUE(fresh.create_directories(kState).ok());
  struct NoRandom : test::FaultyPlatform {
    using FaultyPlatform::FaultyPlatform;
    Status random_bytes(std::uint8_t*, std::size_t) override {
      return Error{"no random source here"};
    }
  } none(fresh);
  Result<std::uint32_t> missing = rollout_bucket(none, kState);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "draw the rollout bucket: no random source here");
  EXPECT_FALSE(fresh.entry_kind(kState.join(kRolloutBucketFileName)));
}

}  // namespace
}  // namespace bm::client
