#include "publish/work_pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace bm::publish {

unsigned default_jobs() { return std::max(1u, std::thread::hardware_concurrency()); }

Status run_in_order(std::size_t count, unsigned threads, std::size_t window,
                    const std::function<void(std::size_t index, unsigned worker)>& work,
                    const std::function<Status(std::size_t index)>& consume) {
  window = std::max<std::size_t>(window, 1);
  const auto workers =
      static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), std::min(count, window)));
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
  std::vector<char> done(window, 0);  // by index % window: its work has ended

  auto run_worker = [&](unsigned worker) {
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
  for (unsigned w = 0; w < workers; ++w) pool.emplace_back(run_worker, w);

  Status result = success();
  for (std::size_t i = 0; i < count && result.ok(); ++i) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      ready.wait(lock, [&] { return done[i % window] != 0; });
      done[i % window] = 0;
    }
    result = consume(i);
    std::lock_guard<std::mutex> lock(mutex);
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
    stop = true;
    room.notify_all();
  }
  for (std::thread& t : pool) t.join();
  return result;
}

}  // namespace bm::publish
