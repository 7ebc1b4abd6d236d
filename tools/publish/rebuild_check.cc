/*
 * Joins the sources into one chain, applies the delta to it with the output discarded, and
 * compares the size and digest that come out with `sum`. A file that cannot be opened or sized, or
 * a hash that fails, returns an Error; a delta that does not apply, or gives another sum, returns
 * a RebuildOutcome that says why.
 */
#include "publish/rebuild_check.h"

#include <memory>

#include "package/patch_format.h"
#include "package/source_chain.h"

namespace bm::publish {

Result<RebuildOutcome> rebuild_delta(SharedOpener& files, const std::vector<Path>& sources,
                                     const Path& delta, const FileSum& sum,
                                     Delta2Workspace& workspace) {
  // Owns the files the chain is built on; declared before the chain, so they are destroyed after
  // it.
  std::vector<std::unique_ptr<File>> opened;
  SourceChain chain;
  for (const Path& path : sources) {
    Result<std::unique_ptr<File>> file = files.open_read(path);
    if (!file.ok()) return Error{"open " + path.text() + ": " + file.error()};
    Result<std::uint64_t> size = file.value()->size();
    if (!size.ok()) return Error{"read " + path.text() + ": " + size.error()};
    opened.push_back(std::move(file.value()));
    chain.add(*opened.back(), size.value());
  }
  Result<std::unique_ptr<File>> stream = files.open_read(delta);
  if (!stream.ok()) return Error{"open " + delta.text() + ": " + stream.error()};
  DiscardFile out;
  Sha256 hash;
  Result<std::uint64_t> size =
      apply_delta(*stream.value(), chain, chain.size().value(), sum.size, out, hash, workspace);
  // Every failure of apply_delta becomes kRefused, whatever its cause.
  if (!size.ok()) return RebuildOutcome{RebuildOutcome::Kind::kRefused, size.error()};
  Result<Sha256Digest> digest = hash.finish();
  if (!digest.ok()) return digest.error_value();
  if (FileSum{size.value(), digest.value()} != sum) {
    return RebuildOutcome{RebuildOutcome::Kind::kOther,
                          "rebuilds " + std::to_string(size.value()) + " other bytes"};
  }
  return RebuildOutcome{};
}

}  // namespace bm::publish
