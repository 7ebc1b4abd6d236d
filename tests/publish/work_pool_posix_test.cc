#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "publish/work_pool.h"

namespace bm::publish {
namespace {

// Counts the tasks running at once. Each waits until the most that may run
// together have started once, and a little longer, so the test sees whether
// the pool lets that many run, and no more; a pool that lets fewer run ends
// the wait at its deadline, which only a pool in error reaches.
class Overlap {
 public:
  explicit Overlap(int expected) : expected_(expected) {}

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++now_;
    most_ = std::max(most_, now_);
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return most_ >= expected_; });
    // Time for a pool in error to start one more.
    changed_.wait_for(lock, std::chrono::milliseconds(30), [this] { return most_ > expected_; });
    --now_;
  }
  int most() {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_;
  }

 private:
  const int expected_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int now_ = 0;
  int most_ = 0;
};

// Eight workers, but memory for three tasks at a time: three run together,
// never a fourth.
TEST(WorkPool, MemoryBoundsTheTasksRunningAtOnce) {
  Overlap overlap(3);
  {
    WorkPool pool(/*jobs=*/8, /*memory_limit=*/100);
    for (int i = 0; i < 12; ++i) pool.submit(30, WorkPool::kNoChain, [&] { overlap.run(); });
    pool.wait();
    EXPECT_LE(pool.peak_held(), 100u);
  }
  EXPECT_EQ(overlap.most(), 3);
}

// The workers bound it too, when memory would allow more.
TEST(WorkPool, WorkersBoundTheTasksRunningAtOnce) {
  Overlap overlap(4);
  WorkPool pool(/*jobs=*/4, /*memory_limit=*/1000);
  for (int i = 0; i < 12; ++i) pool.submit(1, WorkPool::kNoChain, [&] { overlap.run(); });
  pool.wait();
  EXPECT_EQ(overlap.most(), 4);
}

// A task larger than the whole limit still runs, alone: nothing starts
// beside it, and it waits for the pool to be idle.
TEST(WorkPool, LargeTasksRunAlone) {
  std::atomic<int> running{0};
  std::atomic<int> large_ran{0};
  std::atomic<int> beside_large{0};
  {
    WorkPool pool(/*jobs=*/4, /*memory_limit=*/100);
    for (int i = 0; i < 40; ++i) {
      const bool large = i % 10 == 3;
      pool.submit(large ? 500 : 10, WorkPool::kNoChain, [&, large] {
        const int now = ++running;
        if (large) {
          ++large_ran;
          if (now != 1) ++beside_large;
          // Long enough for a pool in error to start others beside it.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          if (running.load() != 1) ++beside_large;
        }
        --running;
      });
    }
  }
  EXPECT_EQ(large_ran.load(), 4);
  EXPECT_EQ(beside_large.load(), 0);
}

// A task that does not fit yet may be passed by others, but not by a later
// task of its own chain.
TEST(WorkPool, OnlyOtherChainsPassATaskThatWaits) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release_blocker = false;
  bool other_ran = false;
  bool later_ran_before_other = false;
  std::vector<std::string> order;
  auto note = [&](const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(name);
    changed.notify_all();
  };
  {
    WorkPool pool(/*jobs=*/2, /*memory_limit=*/100);
    pool.submit(20, WorkPool::kNoChain, [&] {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(20), [&] { return release_blocker; });
    });
    pool.submit(90, /*chain=*/7, [&] { note("first of chain"); });
    pool.submit(10, /*chain=*/7, [&] { note("second of chain"); });
    pool.submit(10, WorkPool::kNoChain, [&] {
      std::lock_guard<std::mutex> lock(mutex);
      other_ran = true;
      later_ran_before_other = !order.empty();
      order.push_back("other");
      changed.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(20), [&] { return other_ran; });
      release_blocker = true;
      changed.notify_all();
    }
  }
  EXPECT_TRUE(other_ran);
  EXPECT_FALSE(later_ran_before_other);
  EXPECT_EQ(order.front(), "other");
  EXPECT_EQ(order.size(), 3u);
}

// Tasks queued with submit_first go before every task that waits, in
// their own order. Memory for one task at a time makes the order visible.
TEST(WorkPool, FirstTasksGoAheadOfThoseWaiting) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release_blocker = false;
  std::vector<std::string> order;
  auto note = [&](const char* name) {
    return [&, name] {
      std::lock_guard<std::mutex> lock(mutex);
      order.emplace_back(name);
    };
  };
  {
    WorkPool pool(/*jobs=*/4, /*memory_limit=*/100);
    pool.submit(60, WorkPool::kNoChain, [&] {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(20), [&] { return release_blocker; });
    });
    pool.submit(60, WorkPool::kNoChain, note("a"));
    pool.submit(60, /*chain=*/1, note("b"));
    pool.submit_first(60, note("first"));
    pool.submit_first(60, note("second"));
    {
      std::lock_guard<std::mutex> lock(mutex);
      release_blocker = true;
    }
    changed.notify_all();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "a", "b"}));
}

// With one job there are no threads: each task runs inside submit, in order.
TEST(WorkPool, OneJobRunsEachTaskAtOnce) {
  std::vector<int> order;
  WorkPool pool(/*jobs=*/1, /*memory_limit=*/1);
  for (int i = 0; i < 5; ++i) {
    pool.submit(100, WorkPool::kNoChain, [&order, i] { order.push_back(i); });
    EXPECT_EQ(order.size(), static_cast<std::size_t>(i + 1));
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// --------------------------------------------------------------- in order

// Results are taken in index order whatever order the work ends in, every
// index once, and no work starts more than `window` indexes ahead of the
// one taken last.
TEST(WorkPoolTest, TakesInOrderWithinTheWindow) {
  const struct {
    std::size_t count;
    std::size_t threads;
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
    std::atomic<std::size_t> worst_worker{0};
    auto work = [&](std::size_t i, std::size_t worker) {
      // How far ahead of the taking this work runs.
      const std::size_t lead = i - std::min(i, taken_count.load());
      std::size_t seen = worst_lead.load();
      while (lead > seen && !worst_lead.compare_exchange_weak(seen, lead)) {
      }
      std::size_t w = worst_worker.load();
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
    EXPECT_LT(worst_worker.load(), std::max<std::size_t>(c.threads, 1));
  }
}

// A failed take stops the run with its error: no work starts past the
// window after it, and nothing after it is taken.
TEST(WorkPoolTest, FailedTakeStopsTheRun) {
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(threads);
    std::atomic<std::size_t> highest_started{0};
    std::vector<std::size_t> taken;
    auto work = [&](std::size_t i, std::size_t) {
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
