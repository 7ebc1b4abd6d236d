// A delta rebuilt as the updater rebuilds it, before the publisher ships it:
// the updater refuses a delta that reads its sources too many times over
// (package/delta2.h), which the matching cannot see coming, and a delta that
// rebuilds other bytes than its file is the encoder's fault.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/file.h"
#include "package/delta2.h"
#include "package/file_sum.h"
#include "publish/work_pool.h"

namespace bm::publish {

// Where a rebuilt file goes when only its size and digest matter.
class DiscardFile : public File {
 public:
  Result<std::size_t> read(void*, std::size_t) override { return std::size_t{0}; }
  Result<std::size_t> write(const void*, std::size_t size) override {
    size_ += size;
    return size;
  }
  Status seek(std::uint64_t offset) override {
    size_ = offset > size_ ? offset : size_;
    return success();
  }
  Result<std::uint64_t> size() override { return size_; }

 private:
  std::uint64_t size_ = 0;
};

struct RebuildOutcome {
  enum class Kind { kSame, kRefused, kOther };
  Kind kind = Kind::kSame;
  std::string why;  // the updater's refusal, or what came out instead
};

// Rebuilds the file of `sum` from the delta at `delta` and `sources` (read
// one after the other as one). Errors are the publisher's own: a file it
// cannot open or read.
Result<RebuildOutcome> rebuild_delta(SharedOpener& files, const std::vector<Path>& sources,
                                     const Path& delta, const FileSum& sum,
                                     Delta2Workspace& workspace);

}  // namespace bm::publish
