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

}  // namespace
}  // namespace bm::publish
