/*
 * Reads an archive in one pass and gathers what the checks need into one ArchiveContents. Each
 * entry ends up as a name to skip, an error of its own, or a record with its landing path and, for
 * a file read to its end, its sum. The remaining functions turn such results into problem lines,
 * folder sets and text.
 */
#include "publish/archive_contents.h"

#include <utility>

#include "base/path_rules.h"
#include "base/text.h"
#include "base/unicode.h"
#include "package/archive_layout.h"
#include "package/contained_name.h"
#include "package/patch_format.h"
#include "zip/zip_reader.h"

namespace bm::publish {

namespace {

constexpr std::size_t kMarkerReadLimit = 16u << 20;

// The texts verify reads whole.
bool kept_text(const std::string& landing) {
  return landing == kInstallMarkerName || landing == build_entry(kInstallMarkerName) ||
         landing == patch_description_entry() || landing == patch_whole_entry(kInstallMarkerName) ||
         landing == patch_marker_delta_entry();
}

}  // namespace

std::string landing_path(const std::string& name) { return normal_text(Path(name)); }

Result<ArchiveContents> read_archive(Platform& os, const Path& archive) {
  Result<std::unique_ptr<File>> file = os.open_read(archive);
  if (!file.ok()) return with_context("open archive: ", file.error_value());
  Result<ZipReader> opened = ZipReader::open(*file.value());
  if (!opened.ok()) return with_context("read zip: ", opened.error_value());
  ZipReader& reader = opened.value();
  ArchiveContents contents;
  std::vector<char> buffer(64u << 10);
  for (std::size_t i = 0; i < reader.size(); ++i) {
    Result<ZipEntryReader> entry = reader.entry(i);
    if (!entry.ok()) {
      contents.read_errors.push_back("zip entry " + std::to_string(i) + ": " + entry.error());
      continue;
    }
    const ZipEntry& info = entry.value().entry();
    // Tested before any data is read, so a skipped entry adds nothing to entries, texts or
    // read_errors.
    if (!is_contained_name(info.name)) {
      contents.skipped.push_back(info.name);
      continue;
    }
    ArchiveEntry e{info.name, landing_path(info.name), false, info.unix_symlink, std::nullopt, i};
    // Goes by the last character of the recorded name; the empty test comes first because back()
    // on an empty string is undefined.
    e.directory = !info.name.empty() && is_separator(info.name.back());
    const bool keep = !e.directory && kept_text(e.landing);
    std::string data;
    if (!e.directory) {
      ZipEntryFile data_file(entry.value());
      Result<FileSum> sum = sum_of(data_file, buffer, [&](std::string_view piece) {
        // Past the limit the text stops growing but success is still returned, so the sum covers
        // the whole entry. The size is tested before a piece is added, so the text can exceed 16
        // MiB by part of the last piece.
        if (keep && data.size() < kMarkerReadLimit) data.append(piece);
        return success();
      });
      if (sum.ok()) {
        e.sum = sum.value();
      } else {
        // The entry is still listed below, with sum left empty.
        contents.read_errors.push_back(info.name + ": " + sum.error());
      }
    }
    // If two entries land on the same path, the later text replaces the earlier one, while entries
    // keeps both.
    if (keep) contents.texts[e.landing] = std::move(data);
    contents.entries.push_back(std::move(e));
  }
  return contents;
}

std::vector<std::string> skipped_problems(const ArchiveContents& contents) {
  std::vector<std::string> problems;
  for (const std::string& name : contents.skipped) {
    problems.push_back("entry the updater skips (it would land outside the staging directory): " +
                       utf8_lossy(name));
  }
  return problems;
}

// For "a/b/c.txt" this adds "a" and "a/b"; a path without a slash adds nothing.
void add_parent_folders(const std::string& relative, std::set<std::string>& folders) {
  for (std::size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1)) {
    folders.insert(relative.substr(0, slash));
  }
}

std::string sum_text(const FileSum& sum) {
  return std::to_string(sum.size) + " bytes, SHA-256 " + lower_hex(sum.sha256);
}

}  // namespace bm::publish
