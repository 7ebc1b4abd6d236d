#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "publish/work_pool.h"

namespace bm::publish {
namespace {

// Results are taken in index order whatever order the work ends in, every
// index once, and no work starts more than `window` indexes ahead of the
// one taken last.
TEST(WorkPoolTest, TakesInOrderWithinTheWindow) {
  const struct {
    std::size_t count;
    unsigned threads;
    std::size_t window;
  } kCases[] = {{0, 4, 8}, {1, 4, 8}, {200, 1, 1}, {200, 3, 2}, {500, 8, 16}, {64, 16, 4}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.count) + " on " + std::to_string(c.threads) + ", window " +
                 std::to_string(c.window));
    std::vector<std::size_t> results(c.window, 0);
    std::vector<int> worked(c.count, 0);
    std::vector<std::size_t> taken;
    std::atomic<std::size_t> taken_count{0};
    std::atomic<std::size_t> worst_lead{0};
    std::atomic<unsigned> worst_worker{0};
    auto work = [&](std::size_t i, unsigned worker) {
      // How far ahead of the taking this work runs.
      const std::size_t lead = i - std::min(i, taken_count.load());
      std::size_t seen = worst_lead.load();
      while (lead > seen && !worst_lead.compare_exchange_weak(seen, lead)) {
      }
      unsigned w = worst_worker.load();
      while (worker > w && !worst_worker.compare_exchange_weak(w, worker)) {
      }
      ++worked[i];
      // Odd indexes take longer, so later ones often end first.
      volatile std::size_t spin = 0;
      for (std::size_t k = 0; k < (i % 2 ? 20000u : 10u); ++k) spin = spin + k;
      results[i % c.window] = i * 3 + 1;
    };
    auto take = [&](std::size_t i) -> Status {
      EXPECT_EQ(results[i % c.window], i * 3 + 1) << "result of " << i;
      taken.push_back(i);
      taken_count = i + 1;
      return success();
    };
    ASSERT_TRUE(run_in_order(c.count, c.threads, c.window, work, take).ok());
    ASSERT_EQ(taken.size(), c.count);
    for (std::size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(taken[i], i);
      EXPECT_EQ(worked[i], 1) << i;
    }
    EXPECT_LT(worst_lead.load(), std::max<std::size_t>(c.window, 1));
    EXPECT_LT(worst_worker.load(), std::max(c.threads, 1u));
  }
}

// A failed take stops the run with its error: no work starts past the
// window after it, and nothing after it is taken.
TEST(WorkPoolTest, FailedTakeStopsTheRun) {
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    std::atomic<std::size_t> highest_started{0};
    std::vector<std::size_t> taken;
    auto work = [&](std::size_t i, unsigned) {
      std::size_t seen = highest_started.load();
      while (i > seen && !highest_started.compare_exchange_weak(seen, i)) {
      }
    };
    auto take = [&](std::size_t i) -> Status {
      taken.push_back(i);
      if (i == 10) return Error{"disk full"};
      return success();
    };
    const Status run = run_in_order(1000, threads, 4, work, take);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error(), "disk full");
    EXPECT_EQ(taken.size(), 11u);
    EXPECT_LT(highest_started.load(), 10u + 4u);
  }
}

}  // namespace
}  // namespace bm::publish
