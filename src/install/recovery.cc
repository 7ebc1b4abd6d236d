#include "install/recovery.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/path_rules.h"
#include "base/text.h"
#include "install/apply.h"
#include "install/stale_files.h"
#include "install/update_record.h"

namespace bm {

namespace {

// A relative path of normal names as one comparable key, so that "is this
// backup name itself one of the update's targets" is a set lookup.
std::string relative_key(std::string_view relative) {
  return component_key(Path(std::string(relative)));
}

// What a path holds right now.
struct Seen {
  FileKind kind = FileKind::kNone;
  FileIndex index;
};

class Recovery {
 public:
  Recovery(Platform& os, Log* log, const Path& install_dir, const UpdateRecord& record)
      : os_(os), log_(log), install_dir_(install_dir), record_(record) {
    for (std::size_t i = 0; i < record.files.size(); ++i) {
      target_keys_.insert(relative_key(record.files[i].relative));
      if (record.files[i].previous) previous_of_[*record.files[i].previous].push_back(i);
    }
    placed_.assign(record.files.size(), false);
  }

  std::vector<std::string> roll_back() {
    // New content goes first, so that every target holds a previous file or
    // nothing; then each previous file goes back from wherever it is.
    for (auto i = record_.files.size(); i-- > 0;) remove_new_content(i);
    if (!errors_.empty()) return errors_;
    find_previous_files();
    if (!errors_.empty()) return errors_;
    for (auto i = record_.files.size(); i-- > 0;) {
      if (record_.files[i].previous) place(i);
    }
    return errors_;
  }

  std::vector<std::string> finish() {
    // Every target must hold its new file before any backup goes.
    for (const RecordedFile& f : record_.files) {
      const Path target = install_dir_.join(f.relative);
      const Seen seen = look(target);
      if (seen.kind != FileKind::kFile || is_previous(seen.index)) {
        errors_.push_back(target.text() + " does not hold the new file");
      }
    }
    find_previous_files();
    if (!errors_.empty()) return errors_;
    for (const auto& [index, paths] : where_) {
      // Whatever of the previous build is still there sits at a backup name;
      // as after an uninterrupted update, a backup that will not go stays.
      for (const Path& p : paths) (void)os_.delete_file(p).ok();
    }
    return errors_;
  }

 private:
  Seen look(const Path& p) {
    Seen seen;
    seen.kind = os_.query(p);
    if (seen.kind != FileKind::kFile) return seen;
    Result<FileId> id = os_.file_id(p);
    if (!id.ok()) {
      errors_.push_back("identify " + p.text() + ": " + id.error());
      seen.kind = FileKind::kNone;
      return seen;
    }
    seen.index = index_of(id.value());
    return seen;
  }

  bool is_previous(const FileIndex& index) const { return previous_of_.count(index) != 0; }

  void remove_new_content(std::size_t i) {
    const RecordedFile& f = record_.files[i];
    const Path target = install_dir_.join(f.relative);
    const Seen seen = look(target);
    if (seen.kind != FileKind::kFile || is_previous(seen.index)) return;
    Status removed = os_.delete_file(target);
    if (!removed.ok()) {
      errors_.push_back("remove " + target.text() + ": " + removed.error());
      return;
    }
    if (!f.previous) log_line(log_, "  recover:     removed " + f.relative);
  }

  // Every backup name the update may have used: a target moved aside goes to
  // "{target}.bmbak", and a previous file in the way moves on. On a
  // volume that ignores case a previous file may sit under another spelling
  // of one of these names; its identity finds it all the same.
  void find_previous_files() {
    for (const RecordedFile& f : record_.files) {
      // A previous file moves one backup name further for each target in
      // its way, at most twice per such name.
      int depth = 2;
      for (std::string name = f.relative + kBackupSuffix;
           target_keys_.count(relative_key(name)) != 0; name += kBackupSuffix) {
        depth += 2;
      }
      std::string name = f.relative;
      for (int k = 0; k < std::min(depth, kMaxBackupDepth + 1); ++k) {
        name += kBackupSuffix;
        const Path candidate = install_dir_.join(name);
        const Seen seen = look(candidate);
        if (seen.kind == FileKind::kFile && is_previous(seen.index)) {
          std::vector<Path>& paths = where_[seen.index];
          const bool known = std::any_of(paths.begin(), paths.end(), [&](const Path& p) {
            return p.text() == candidate.text();
          });
          if (!known) paths.push_back(candidate);
        }
      }
    }
  }

  // Puts entry i's previous file back at its target, first moving on any
  // other previous file that sits there.
  void place(std::size_t i) {
    if (placed_[i]) return;
    placed_[i] = true;
    const RecordedFile& f = record_.files[i];
    const Path target = install_dir_.join(f.relative);
    Seen seen = look(target);
    if (seen.kind == FileKind::kFile && seen.index == *f.previous) return;  // never moved
    std::vector<Path>& paths = where_[*f.previous];
    if (paths.empty()) {
      errors_.push_back("the previous " + target.text() + " is neither there nor in a backup");
      return;
    }
    if (seen.kind == FileKind::kFile) {
      // A previous file of another target, moved here as this name's backup.
      for (std::size_t j : previous_of_[seen.index]) place(j);
      seen = look(target);
    }
    if (seen.kind != FileKind::kNone) {
      errors_.push_back("restore " + target.text() + ": the target is taken");
      return;
    }
    const Path from = paths.back();
    Status moved = os_.rename_replace(from, target);
    if (!moved.ok()) {
      errors_.push_back("restore " + target.text() + ": " + moved.error());
      return;
    }
    paths.pop_back();
    log_line(log_, "  recover:     restored " + f.relative);
  }

  struct IndexLess {
    bool operator()(const FileIndex& a, const FileIndex& b) const {
      return a.high != b.high ? a.high < b.high : a.low < b.low;
    }
  };

  Platform& os_;
  Log* log_;
  const Path& install_dir_;
  const UpdateRecord& record_;
  std::set<std::string> target_keys_;
  std::map<FileIndex, std::vector<std::size_t>, IndexLess> previous_of_;
  // Where each previous file that is not at a target lies.
  std::map<FileIndex, std::vector<Path>, IndexLess> where_;
  std::vector<bool> placed_;
  std::vector<std::string> errors_;
};

}  // namespace

Status recover_interrupted_update(Platform& os, Log* log, const Path& install_dir) {
  const Path record_path = install_dir.join(kUpdateRecordName);
  const auto failed = [&](const std::string& errors) {
    return Error{"recovery of an interrupted update failed: " + errors + "; " + record_path.text() +
                 " and the backups are kept for the next attempt"};
  };
  Result<std::optional<UpdateRecord>> read = read_update_record(os, install_dir);
  if (!read.ok()) return failed("read " + record_path.text() + ": " + read.error());
  if (!read.value()) return success();
  const UpdateRecord& record = *read.value();
  const std::string count = std::to_string(record.files.size());
  Recovery recovery(os, log, install_dir, record);
  std::vector<std::string> errors;
  if (record.committed) {
    log_line(log, "  recover:     finishing an interrupted update (" + count + " files)");
    errors = recovery.finish();
    if (errors.empty() && record.previous_marker) {
      remove_stale_files(os, log, install_dir, *record.previous_marker, record.files);
    }
  } else {
    log_line(log, "  recover:     rolling back an interrupted update (" + count + " files)");
    errors = recovery.roll_back();
  }
  if (!errors.empty()) return failed(joined(errors));
  Status removed = remove_update_record(os, install_dir);
  if (!removed.ok()) return failed("remove " + record_path.text() + ": " + removed.error());
  log_line(log, "  recover:     OK");
  return success();
}

}  // namespace bm
