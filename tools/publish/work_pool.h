// A bounded pool of worker threads for the publisher's work on many files.
// What runs at once is bounded twice: by the number of workers and by the
// memory the running tasks say they hold, so that a few large files cannot
// together take more than the machine has, however many cores it has.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace bm::publish {

// One worker per core, at least one.
std::size_t default_jobs();

class WorkPool {
 public:
  // With `jobs` <= 1 there are no threads: submit() runs each task at once
  // on the caller's thread, in the order given.
  WorkPool(std::size_t jobs, std::uint64_t memory_limit);
  ~WorkPool();  // waits for every task submitted
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  static constexpr std::size_t kNoChain = ~std::size_t{0};

  // Queues `task`, which holds about `memory` bytes while it runs. A task
  // starts when a worker is free and its memory fits beside what is held
  // already, or when nothing runs at all (so one larger than the limit
  // still runs, alone). A task may start before an earlier one that does
  // not fit yet, but never before an earlier one of the same `chain`: the
  // parts of one file start in their order. kNoChain orders nothing.
  void submit(std::uint64_t memory, std::size_t chain, std::function<void()> task);
  // The same, ahead of every task that waits but those queued this way
  // before it: for work that gives back memory charged for it, which must
  // not wait behind new work that takes more.
  void submit_first(std::uint64_t memory, std::function<void()> task);

  // Memory held beyond a task's end (what it made for a later step), and
  // given back when that step is done. Charging never waits.
  void charge(std::uint64_t memory);
  void release(std::uint64_t memory);

  // Blocks until every task submitted so far has finished.
  void wait();

  // The most memory that was held at one time, for tests.
  std::uint64_t peak_held() const;

 private:
  struct Pending {
    std::uint64_t memory;
    std::size_t chain;
    std::function<void()> task;
    bool first;
  };

  void queue(Pending p);

  void work();
  // The index in pending_ of the first task that may start now, or npos.
  std::size_t startable() const;
  void hold(std::uint64_t memory);

  const std::uint64_t memory_limit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Pending> pending_;
  std::size_t firsts_ = 0;  // the tasks at the queue's front from submit_first
  std::size_t running_ = 0;
  std::uint64_t held_ = 0;
  std::uint64_t peak_held_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// Memory charged to a pool for as long as this lives.
class PoolCharge {
 public:
  PoolCharge(WorkPool& pool, std::uint64_t memory) : pool_(&pool), memory_(memory) {
    pool.charge(memory);
  }
  ~PoolCharge() {
    if (pool_) pool_->release(memory_);
  }
  PoolCharge(PoolCharge&& other) noexcept : pool_(other.pool_), memory_(other.memory_) {
    other.pool_ = nullptr;
  }
  PoolCharge& operator=(PoolCharge&&) = delete;
  PoolCharge(const PoolCharge&) = delete;
  PoolCharge& operator=(const PoolCharge&) = delete;

 private:
  WorkPool* pool_;
  std::uint64_t memory_;
};

// Runs work(index, worker) for every index in [0, count) on up to `threads`
// threads (worker < threads names the thread, for state a thread reuses),
// and consume(index) on the calling thread in index order, each as soon as
// its work is done, so that what is written depends on the inputs only,
// never on which thread finished first. The work on an index starts only
// once the index `window` below it has been consumed, so at most `window`
// results are ever held. A consume that fails stops the run: no more work
// starts, the work under way ends, and its error is given. With one thread,
// or one index, all runs on the calling thread, work and consume taking
// turns.
Status run_in_order(std::size_t count, std::size_t threads, std::size_t window,
                    const std::function<void(std::size_t index, std::size_t worker)>& work,
                    const std::function<Status(std::size_t index)>& consume);

// Opens files for reading from any thread. A platform need not take calls
// from several threads at once (the test platforms count and record them),
// so the opens are made one at a time; the files opened are each read by
// one thread.
class SharedOpener {
 public:
  explicit SharedOpener(Platform& os) : os_(os) {}
  Result<std::unique_ptr<File>> open_read(const Path& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return os_.open_read(path);
  }

 private:
  Platform& os_;
  std::mutex mutex_;
};

}  // namespace bm::publish
