// A bounded pool for the publisher's per-file work: jobs run on several
// threads while their results are taken in index order on the calling
// thread, so what is written depends on the inputs only, never on which
// thread finished first.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/platform.h"

namespace bm::publish {

// One thread per core the host reports, at least one.
unsigned default_jobs();

// Runs work(index, worker) for every index in [0, count) on up to `threads`
// threads (worker < threads names the thread, for state a thread reuses),
// and consume(index) on the calling thread in index order, each as soon as
// its work is done. The work on an index starts only once the index `window`
// below it has been consumed, so at most `window` results are ever held.
// A consume that fails stops the run: no more work starts, the work under
// way ends, and its error is given. With one thread, or one index, all runs
// on the calling thread, work and consume taking turns.
Status run_in_order(std::size_t count, unsigned threads, std::size_t window,
                    const std::function<void(std::size_t index, unsigned worker)>& work,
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
