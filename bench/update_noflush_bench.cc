// The whole updater with every flush to stable storage left out, and nothing
// else changed: bench/run.sh times it beside the plain shell pipeline, to show
// what the update costs before durability is paid for.
//
// usage: bench_update_noflush (the updater's eight arguments)
#include "driver/run.h"
#include "platform/platform.h"

namespace {

// Forwards every call to the real system, except that flushes do nothing.
class NoFlushPlatform final : public bm::Platform {
 public:
  // Keeps a reference, not ownership, so the wrapped platform has to outlive this object.
  explicit NoFlushPlatform(bm::Platform& base) : base_(base) {}

  bm::Result<std::vector<std::string>> arguments() override { return base_.arguments(); }
  std::uint32_t process_id() override { return base_.process_id(); }
  std::optional<std::string> env(const std::string& name) override { return base_.env(name); }
  bm::Result<bm::Path> temp_dir() override { return base_.temp_dir(); }
  bm::Status start_process(const bm::Path& exe) override { return base_.start_process(exe); }
  bool process_exists(std::uint32_t pid) override { return base_.process_exists(pid); }
  bm::Result<std::unique_ptr<bm::File>> open_read(const bm::Path& p) override {
    return base_.open_read(p);
  }
  bm::Result<std::unique_ptr<bm::File>> open_read_locked(const bm::Path& p) override {
    return base_.open_read_locked(p);
  }
  // The base's own file object is returned unwrapped, so staged writes cost exactly what they cost
  // there.
  bm::Result<std::unique_ptr<bm::File>> create_file(const bm::Path& p,
                                                    std::uint32_t posix_mode) override {
    return base_.create_file(p, posix_mode);
  }
  bm::Result<std::unique_ptr<bm::File>> lock_file(const bm::Path& p) override {
    return base_.lock_file(p);
  }
  bm::Result<bm::LockState> probe_lock(const bm::Path& p) override { return base_.probe_lock(p); }
  bm::Result<std::unique_ptr<bm::File>> open_log(const bm::Path& p) override {
    return base_.open_log(p);
  }
  bm::Status probe_write(const bm::Path& exe) override { return base_.probe_write(exe); }
  bm::FileKind query(const bm::Path& p) override { return base_.query(p); }
  std::uint32_t posix_mode(const bm::Path& p) override { return base_.posix_mode(p); }
  std::optional<bm::EntryKind> entry_kind(const bm::Path& p) override {
    return base_.entry_kind(p);
  }
  bm::Result<bm::FileId> file_id(const bm::Path& p) override { return base_.file_id(p); }
  bm::Status create_directories(const bm::Path& p) override { return base_.create_directories(p); }
  bm::Status create_directory_exclusive(const bm::Path& p) override {
    return base_.create_directory_exclusive(p);
  }
  bm::Result<std::vector<bm::DirEntry>> list_directory(const bm::Path& p) override {
    return base_.list_directory(p);
  }
  bm::Status remove_tree(const bm::Path& p) override { return base_.remove_tree(p); }
  bm::Status rename_replace(const bm::Path& from, const bm::Path& to) override {
    return base_.rename_replace(from, to);
  }
  bm::Status delete_file(const bm::Path& p) override { return base_.delete_file(p); }
  bm::Status copy_file(const bm::Path& from, const bm::Path& to) override {
    return base_.copy_file(from, to);
  }
  using bm::Platform::write_durably;
  // Replaces the base's durable write with a plain create and write, leaving the data to the
  // operating system's cache. The using-declaration above keeps the other overloads of this name
  // visible, which this override would otherwise hide. Mode 0644 gives the owner read and write
  // and everyone else read.
  bm::Status write_durably(const bm::Path& p, const NextPiece& next) override {
    bm::Result<std::unique_ptr<bm::File>> file = base_.create_file(p, 0644);
    if (!file.ok()) return file.error_value();
    // An empty piece marks the end, so a source whose first piece is empty leaves an empty file.
    // Each piece is written before next() is called again, because the view may point into a
    // buffer the source reuses. The first failed write stops the loop and is returned, leaving
    // what was written so far in place.
    for (std::string_view piece = next(); !piece.empty(); piece = next()) {
      bm::Status written = bm::write_all(*file.value(), piece.data(), piece.size());
      if (!written.ok()) return written;
    }
    return bm::success();
  }
  // Reports success without reaching the base, so the caller carries on through the same steps as
  // after a real flush. flush_files below does the same for a list of files.
  bm::Status flush_directory(const bm::Path&) override { return bm::success(); }
  bm::Status flush_files(const bm::PathList&) override { return bm::success(); }
  bm::Result<bm::VolumeSpace> volume_space(const bm::Path& p) override {
    return base_.volume_space(p);
  }
  std::uint64_t now_ms() override { return base_.now_ms(); }
  void sleep_ms(std::uint32_t ms) override { base_.sleep_ms(ms); }

 private:
  bm::Platform& base_;
};

}  // namespace

// The wrapper lives on main's stack for the whole run, and the updater's own result becomes the
// exit code, so the timing script can tell a failed run from a finished one.
int main(int argc, char** argv) {
  NoFlushPlatform os(bm::system_platform(argc, argv));
  return bm::run_updater(os);
}
