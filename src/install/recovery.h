// Recovery from an update that stopped half-way (killed, crashed, power cut):
// the record it left in install_dir tells where every file of the previous
// build is, so the installation can be brought back to one whole build.
#pragma once

#include "base/log.h"
#include "platform/platform.h"

namespace bm {

// Does nothing, and logs nothing, when install_dir holds no record.
//
// A record of an update that had not reached its commit point is rolled
// back, newest file first: every file that update added is deleted
// ("  recover:     removed {rel}") and every previous file, found by its
// identity at the target or along its backup names, goes back to its target
// ("  recover:     restored {rel}"), after "  recover:     rolling back an
// interrupted update ({n} files)".
//
// A committed record means the new build is whole on disk: after
// "  recover:     finishing an interrupted update ({n} files)" the backups
// that remain are deleted and the previous build's stale files removed, as
// the interrupted run would have done.
//
// Either way the record goes last and "  recover:     OK" is logged. A
// recovery that cannot finish deletes no backup whose target is not in a
// known state, keeps the record for the next attempt and fails with
// "recovery of an interrupted update failed: {errors}; {record} and the
// backups are kept for the next attempt", the errors joined by "; ".
Status recover_interrupted_update(Platform& os, Log* log, const Path& install_dir);

}  // namespace bm
