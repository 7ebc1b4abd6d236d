// The names the updater keeps for itself in an installation: its lock, its
// record of an update in progress (and the record's new-name file), and the
// folders --set-aside moves a stuck update's files into. One rule for the
// updater, which refuses a build shipping one of them and a record naming one,
// and for the publisher's pack and verify, which refuse such a build before
// it ships.
#pragma once

#include <string_view>

namespace bm {

inline constexpr char kReservedLockName[] = ".brackmoss-lock";
inline constexpr char kReservedRecordName[] = ".brackmoss-update";
inline constexpr char kReservedRecordNewName[] = ".brackmoss-update.new";
// Every folder name that begins so: ".brackmoss-set-aside-1", ...
inline constexpr char kReservedSetAsidePrefix[] = ".brackmoss-set-aside";

// Whether `relative` (below install_dir, "/" or "\" separated) is one of the
// names above at the top level, or lies below one (a folder there would keep
// the updater from its lock or record as surely as a file): in any
// letter case and with any trailing dots or spaces, as Windows would find it.
// Empty and "." components are skipped as the path rules do.
bool is_reserved_name(std::string_view relative);

}  // namespace bm
