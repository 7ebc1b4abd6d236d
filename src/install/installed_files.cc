/*
 * Answers whether a file identity belongs to an installed target, by binary search in a list
 * sorted at the first question.
 */
#include "install/installed_files.h"

#include <algorithm>
#include <tuple>

namespace bm {

namespace {

bool less(const FileId& a, const FileId& b) {
  return std::tie(a.volume, a.index_high, a.index_low) <
         std::tie(b.volume, b.index_high, b.index_low);
}

}  // namespace

bool InstalledFiles::contains(const FileId& id) {
  if (!gathered_) gather();
  return std::binary_search(ids_.begin(), ids_.end(), id, less);
}

void InstalledFiles::gather() {
  // Identities are taken once, so a target replaced after the first question keeps its old entry.
  gathered_ = true;
  ids_.reserve(targets_.size());
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    Result<FileId> id = os_.file_id(targets_[i]);
    if (id.ok()) ids_.push_back(id.value());
  }
  std::sort(ids_.begin(), ids_.end(), less);
}

}  // namespace bm
