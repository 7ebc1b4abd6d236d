// What the file system says the installed files are. Names alone cannot
// tell: a case-insensitive volume or a link in the installation can make a
// different spelling reach a file this update has just written.
#pragma once

#include <vector>

#include "platform/platform.h"

namespace bm {

// The identities of `targets`, gathered on first use only, since most
// updates never need them. A target whose identity cannot be read is left
// out.
class InstalledFiles {
 public:
  InstalledFiles(Platform& os, PathList targets) : os_(os), targets_(std::move(targets)) {}

  bool contains(const FileId& id);

 private:
  void gather();

  Platform& os_;
  PathList targets_;
  bool gathered_ = false;
  std::vector<FileId> ids_;
};

}  // namespace bm
