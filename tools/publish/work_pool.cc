/*
 * Runs tasks on threads in two ways. WorkPool queues tasks with a memory cost and starts one when
 * the total held fits the limit; its counters and queue are guarded by one mutex, and one
 * condition variable announces each change. run_in_order computes indexed results in parallel but
 * hands them to the caller's thread in index order, with a bounded window of unconsumed ones. Both
 * run everything on the calling thread when one worker would do.
 */
#include "publish/work_pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

namespace bm::publish {

// hardware_concurrency may give 0 when the count is unknown; 1 then makes the pool run inline.
std::size_t default_jobs() { return std::max<std::size_t>(std::thread::hardware_concurrency(), 1); }

WorkPool::WorkPool(std::size_t jobs, std::uint64_t memory_limit) : memory_limit_(memory_limit) {
  if (jobs <= 1) return;
  workers_.reserve(jobs);
  for (std::size_t i = 0; i < jobs; ++i) workers_.emplace_back([this] { work(); });
}

WorkPool::~WorkPool() {
  // The queue must drain before stopping_ is set, since a stopping worker leaves as soon as
  // nothing may start.
  wait();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void WorkPool::submit(std::uint64_t memory, std::size_t chain, std::function<void()> task) {
  queue(Pending{memory, chain, std::move(task), /*first=*/false});
}

void WorkPool::submit_first(std::uint64_t memory, std::function<void()> task) {
  queue(Pending{memory, kNoChain, std::move(task), /*first=*/true});
}

void WorkPool::queue(Pending p) {
  if (workers_.empty()) {
    hold(p.memory);
    p.task();
    release(p.memory);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (p.first) {
      // Tasks submitted first occupy pending_[0, firsts_) in their own order; the new one goes to
      // the end of that range, ahead of the ordinary ones.
      pending_.insert(pending_.begin() + static_cast<std::ptrdiff_t>(firsts_), std::move(p));
      ++firsts_;
    } else {
      pending_.push_back(std::move(p));
    }
  }
  changed_.notify_all();
}

void WorkPool::hold(std::uint64_t memory) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ += memory;
  peak_held_ = std::max(peak_held_, held_);
}

void WorkPool::charge(std::uint64_t memory) { hold(memory); }

void WorkPool::release(std::uint64_t memory) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clamped, because the unsigned total would wrap if more were released than is held.
    held_ -= std::min(held_, memory);
  }
  changed_.notify_all();
}

void WorkPool::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return pending_.empty() && running_ == 0; });
}

std::uint64_t WorkPool::peak_held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_held_;
}

std::size_t WorkPool::startable() const {
  std::unordered_set<std::size_t> waiting;  // chains with an earlier task still queued
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const Pending& p = pending_[i];
    // Only the earliest queued task of a chain may start. An earlier one that is already running
    // does not hold it back.
    if (p.chain != kNoChain && !waiting.insert(p.chain).second) continue;
    // With nothing running, a task above the limit starts too, or it would wait forever. Example:
    // limit 100, held 70, queued costs 50 and 20: the second starts, as 90 fits.
    if (running_ == 0 || held_ + p.memory <= memory_limit_) return i;
  }
  return pending_.size();
}

void WorkPool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    std::size_t next = pending_.size();
    changed_.wait(lock, [&] {
      next = startable();
      return stopping_ || next < pending_.size();
    });
    if (next == pending_.size()) return;  // stopping, with nothing that may start
    Pending p = std::move(pending_[next]);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(next));
    if (p.first) --firsts_;
    ++running_;
    held_ += p.memory;
    peak_held_ = std::max(peak_held_, held_);
    lock.unlock();
    p.task();
    p.task = nullptr;  // whatever it captured goes now, outside the lock
    lock.lock();
    --running_;
    held_ -= std::min(held_, p.memory);
    changed_.notify_all();
  }
}

Status run_in_order(std::size_t count, std::size_t threads, std::size_t window,
                    const std::function<void(std::size_t index, std::size_t worker)>& work,
                    const std::function<Status(std::size_t index)>& consume) {
  window = std::max<std::size_t>(window, 1);
  // More workers than the window has places would only wait.
  const std::size_t workers = std::min(std::max<std::size_t>(threads, 1), std::min(count, window));
  if (workers <= 1) {
    for (std::size_t i = 0; i < count; ++i) {
      work(i, 0);
      Status consumed = consume(i);
      if (!consumed.ok()) return consumed;
    }
    return success();
  }

  // Workers wait for room in the window, the caller for the result it takes
  // next: each side wakes only the other, one thread at a time.
  std::mutex mutex;
  std::condition_variable room;
  std::condition_variable ready;
  std::size_t next = 0;      // the next index to start
  std::size_t consumed = 0;  // indexes below it are consumed
  bool stop = false;
  // Slots cannot clash: with window 4 and consumed 2, only indexes 2 to 5 may have started, in
  // slots 2, 3, 0 and 1.
  std::vector<char> done(window, 0);  // by index % window: its work has ended

  auto run_worker = [&](std::size_t worker) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      room.wait(lock, [&] { return stop || next >= count || next < consumed + window; });
      if (stop || next >= count) return;
      const std::size_t i = next++;
      lock.unlock();
      work(i, worker);
      lock.lock();
      done[i % window] = 1;
      if (i == consumed) ready.notify_one();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) pool.emplace_back(run_worker, w);

  Status result = success();
  for (std::size_t i = 0; i < count && result.ok(); ++i) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      ready.wait(lock, [&] { return done[i % window] != 0; });
      done[i % window] = 0;
    }
    result = consume(i);
    std::lock_guard<std::mutex> lock(mutex);
    // Moved only after consume returns, so work for index i + window cannot start while result i
    // is in use.
    consumed = i + 1;
    stop = !result.ok();
    if (stop) {
      room.notify_all();
    } else {
      room.notify_one();
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Wakes workers still waiting for room, so that the joins below can end.
    stop = true;
    room.notify_all();
  }
  for (std::thread& t : pool) t.join();
  return result;
}

}  // namespace bm::publish
