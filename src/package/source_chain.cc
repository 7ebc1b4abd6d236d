#include "package/source_chain.h"

#include <algorithm>

namespace bm {

void SourceChain::add(File& part, std::uint64_t size) {
  parts_.push_back(Part{&part, total_, size});
  total_ += size;
}

Result<std::size_t> SourceChain::read(void* buffer, std::size_t size) {
  Result<std::size_t> n = read_at(position_, buffer, size);
  if (n.ok()) position_ += n.value();
  return n;
}

Result<std::size_t> SourceChain::write(const void*, std::size_t) {
  return Error{"a delta's source is read only"};
}

Status SourceChain::seek(std::uint64_t offset) {
  position_ = offset;
  return success();
}

Result<std::size_t> SourceChain::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
  if (offset >= total_ || size == 0) return std::size_t{0};
  // The last part that starts at or before the offset; empty parts are
  // passed over by starting at the offset's own.
  const auto after = std::upper_bound(parts_.begin(), parts_.end(), offset,
                                      [](std::uint64_t at, const Part& p) { return at < p.start; });
  const Part& part = *(after - 1);
  const std::uint64_t inside = offset - part.start;
  // One part a call: a reader asks again for the rest, as with any file.
  const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(size, part.size - inside));
  return part.file->read_at(inside, buffer, take);
}

}  // namespace bm
