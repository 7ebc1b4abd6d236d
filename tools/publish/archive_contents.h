// An update archive as verify reads it: every entry the updater would
// extract, read to its end (so the ZIP reader checks its CRC-32), with where
// it lands and its size and digest, and the few texts the checks read whole.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "package/marker_format.h"
#include "platform/platform.h"

namespace bm::publish {

// Where an extracted name lands below the staging directory, as the platform
// layer resolves it: "/"-separated, in its lexical normal form.
std::string landing_path(const std::string& name);

struct ArchiveEntry {
  std::string name;     // as recorded
  std::string landing;  // below the staging directory
  bool directory = false;
  bool symlink = false;
  std::optional<FileSum> sum;  // of a file read to its end
  std::size_t index = 0;       // in the archive
};

struct ArchiveContents {
  std::vector<ArchiveEntry> entries;
  std::vector<std::string> skipped;  // names the updater does not extract
  // The markers, a patch's description and its new marker: landing path ->
  // bytes.
  std::map<std::string, std::string> texts;
  std::vector<std::string> read_errors;
};

// Reads every entry to its end. A damaged entry does not stop the others from
// being read: its error goes to read_errors. Fails only when the archive
// cannot be opened or its directory read.
Result<ArchiveContents> read_archive(Platform& os, const Path& archive);

// One problem per entry the updater skips, as both kinds of package have.
std::vector<std::string> skipped_problems(const ArchiveContents& contents);

// Adds every folder above `relative` (a landing path) to `folders`.
void add_parent_folders(const std::string& relative, std::set<std::string>& folders);

// "{size} bytes, SHA-256 {hex}", as verify's problems show a file.
std::string sum_text(const FileSum& sum);

}  // namespace bm::publish
