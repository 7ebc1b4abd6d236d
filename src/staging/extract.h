// The extraction half of the extract-and-apply step: unpacks the update
// archive into the staging directory, entry by entry, in archive order.
#pragma once

#include "base/log.h"
#include "platform/platform.h"
#include "verify/digest.h"

namespace bm {

// Extracts every entry of `archive_path` whose name is contained to
// staging_dir joined with the name as decoded. Directory entries (name ending
// in "/" or "\") become directories, every other entry a regular file with the
// entry's data; on POSIX a file takes the rwx bits its entry recorded on a
// Unix host, else 0666, always with read and write for its owner, less the
// umask. Logs "  extract:     OK"; on failure
// gives "extract failed: {cause}" and leaves what was written in place.
Status extract_archive(Platform& os, Log* log, const Path& archive_path, const Path& staging_dir);

// The same from the archive that the digest check read, through its open
// file, which is closed at the end, for an install into install_dir: before
// the first write, the space the archive's files need in the staging
// directory and in install_dir is checked against the volumes' free space
// (staging/space_check.h), a refusal given as it is. An archive whose size or write time
// differs from when it was opened fails the extraction, whatever else
// happened: "extract failed: archive {path} changed while it was being read;
// refusing".
Status extract_verified_archive(Platform& os, Log* log, VerifiedArchive& archive,
                                const Path& staging_dir, const Path& install_dir);

}  // namespace bm
