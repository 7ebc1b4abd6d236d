#include "staging/extract.h"

#include <memory>
#include <string>
#include <vector>

#include "base/path_rules.h"
#include "base/write_behind.h"
#include "package/contained_name.h"
#include "staging/space_check.h"
#include "zip/zip_reader.h"

namespace bm {

namespace {

constexpr std::size_t kCopyBufferSize = 8192;
// The copy's 8 KiB pieces reach the file system in writes of this size: one
// system call per piece costs more than the data's whole way through inflate
// and CRC. Measured on a 1 GiB build, larger buffers made the kernel's copy
// out of them slower again: 32 KiB stays in the first-level cache.
constexpr std::size_t kWriteBehindSize = std::size_t{32} * 1024;
constexpr std::uint32_t kDefaultFileMode = 0666;
// Whatever an entry records, the updater must read its staged files to
// install them and delete them afterwards.
constexpr std::uint32_t kOwnerReadWrite = 0600;

// Streams the entry's data into `out` and closes it. The CRC-32 is compared
// at the read that gives 0, so a mismatch fails the copy after all the data
// is written.
Status copy_entry(ZipEntryReader& entry, WriteBehindFile& out, std::vector<char>& buffer) {
  for (;;) {
    Result<std::size_t> n = entry.read(buffer.data(), buffer.size());
    if (!n.ok()) {
      if (n.error_kind() == ErrorKind::kInterrupted) continue;
      // Every byte the entry gave before its failure stays in the file; the
      // failed read is what the copy reports.
      (void)out.close().ok();
      return n.error_value();
    }
    if (n.value() == 0) return out.close();
    Status written = write_all(out, buffer.data(), n.value());
    if (!written.ok()) return written;
  }
}

// The buffers that serve every file of one extraction: memory allocated
// afresh for every file costs more than the system calls that the
// write-behind saves.
struct CopyBuffers {
  std::vector<char> copy = std::vector<char>(kCopyBufferSize);
  std::vector<unsigned char> write_behind = std::vector<unsigned char>(kWriteBehindSize);
};

Status extract_file(Platform& os, ZipEntryReader& entry, const Path& out_path,
                    CopyBuffers& buffers) {
  if (std::optional<Path> parent = parent_path(out_path); parent && !parent->empty()) {
    Status made = os.create_directories(*parent);
    if (!made.ok()) return with_context("mkdir " + parent->text() + ": ", made.error_value());
  }
  Result<std::unique_ptr<File>> out = os.create_file(
      out_path, entry.entry().unix_mode.value_or(kDefaultFileMode) | kOwnerReadWrite);
  if (!out.ok()) return with_context("create " + out_path.text() + ": ", out.error_value());
  WriteBehindFile buffered(std::move(out.value()), buffers.write_behind);
  Status copied = copy_entry(entry, buffered, buffers.copy);
  if (!copied.ok()) return with_context("write " + out_path.text() + ": ", copied.error_value());
  return success();
}

// Where the update will install, for the space check before the first
// write; none for an extraction alone.
struct Installing {
  Log* log;
  const Path& install_dir;
};

// The extraction's own faults, and a refusal for want of space, which is
// no fault of the extraction and says so itself.
struct Extracted {
  Status status;
  bool no_space = false;
};

Extracted extract_entries(Platform& os, File& archive, const Path& staging_dir,
                          const Installing* installing) {
  Result<ZipReader> opened = ZipReader::open(archive);
  if (!opened.ok()) return {with_context("read zip: ", opened.error_value())};
  ZipReader& reader = opened.value();
  if (installing != nullptr) {
    Status room = check_free_space(os, installing->log, space_needed(reader), staging_dir,
                                   installing->install_dir);
    if (!room.ok()) return {room, /*no_space=*/true};
  }

  CopyBuffers buffers;
  for (std::size_t i = 0; i < reader.size(); ++i) {
    Result<ZipEntryReader> entry = reader.entry(i);
    if (!entry.ok())
      return {with_context("zip entry " + std::to_string(i) + ": ", entry.error_value())};
    const std::string& name = entry.value().entry().name;
    // An entry that would land outside the staging directory is not ours to
    // write; it is skipped without a word.
    if (!is_contained_name(name)) continue;
    const Path out_path = staging_dir.join(name);
    if (!name.empty() && is_separator(name.back())) {
      Status made = os.create_directories(out_path);
      if (!made.ok()) return {with_context("mkdir " + out_path.text() + ": ", made.error_value())};
      continue;
    }
    Status written = extract_file(os, entry.value(), out_path, buffers);
    if (!written.ok()) return {written};
  }
  return {success()};
}

}  // namespace

Status extract_verified_archive(Platform& os, Log* log, VerifiedArchive& archive,
                                const Path& staging_dir, const Path& install_dir) {
  const Installing installing{log, install_dir};
  Extracted extracted = extract_entries(os, *archive.file, staging_dir, &installing);
  // POSIX cannot keep writers out of the archive (Windows does): bytes
  // written since the digest was read show in its size or write time. A
  // rename over the name cannot reach the open file.
  Result<FileStamp> now = archive.file->stamp();
  archive.file.reset();  // closed before the log line, and on failure
  if (!now.ok()) {
    return with_context("extract failed: read archive " + archive.path.text() + ": ",
                        now.error_value());
  }
  if (!(now.value() == archive.stamp)) {
    return Error{"extract failed: archive " + archive.path.text() +
                 " changed while it was being read; refusing"};
  }
  if (extracted.no_space) return extracted.status;
  if (!extracted.status.ok()) {
    return with_context("extract failed: ", extracted.status.error_value());
  }
  log_line(log, "  extract:     OK");
  return success();
}

Status extract_archive(Platform& os, Log* log, const Path& archive_path, const Path& staging_dir) {
  Result<std::unique_ptr<File>> archive = os.open_read(archive_path);
  if (!archive.ok()) return with_context("extract failed: open archive: ", archive.error_value());
  Status extracted = extract_entries(os, *archive.value(), staging_dir, nullptr).status;
  archive.value().reset();  // closed before the log line, and on failure
  if (!extracted.ok()) return with_context("extract failed: ", extracted.error_value());
  log_line(log, "  extract:     OK");
  return success();
}

}  // namespace bm
