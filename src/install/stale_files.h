// After a successful apply, the files the previous build installed and this
// one no longer ships go: the installed marker lists what the previous build
// owned.
#pragma once

#include <string>
#include <vector>

#include "base/log.h"
#include "install/update_record.h"
#include "platform/platform.h"

namespace bm {

// For each marker entry that is not a file of the new build under path
// component equality and names a regular file, deletes that file and logs
// "  removed stale: {entry}", or "  stale remove non-fatal {entry}: {error}".
// The new build's files are `staged` (the update's files as recorded) and
// `unstaged`, those it left as they were; without `unstaged` (a recovery,
// which no longer knows), every file the installed marker lists when the
// update installed one. Never
// removes directories and never fails. A candidate that the file system
// resolves to a file of the new build (a case-insensitive volume, a link) is
// left alone. With `record` (a recovery's, whose previous_marker
// `marker_entries` is), an entry goes only when its file is still the one
// the record gives for it (the same index, size and write time); an entry
// it gives none for is skipped silently.
void remove_stale_files(Platform& os, Log* log, const Path& install_dir,
                        const std::vector<std::string>& marker_entries,
                        const std::vector<RecordedFile>& staged,
                        const std::vector<std::string>* unstaged,
                        const UpdateRecord* record = nullptr);

}  // namespace bm
