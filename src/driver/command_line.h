// The command line: the argument count and the prepared fields. The
// arguments come split and in UTF-8 from Platform::arguments().
#pragma once

#include <string>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "base/result.h"

namespace bm {

// The eight arguments in their prepared form.
struct UpdateArgs {
  Path archive_path;
  std::string sha256;  // lower-cased
  Path install_dir;
  Path exe_path;
  std::string version;
  std::string filename;
  std::string signature_hex;  // lower-cased; never logged
};

// Checks that exactly eight arguments follow the program path and prepares
// them; parent_pid is counted and never read.
Result<UpdateArgs> prepare_arguments(const std::vector<std::string>& elements);

// The six field lines (no parent_pid, no signature).
void log_arguments(Log* log, const UpdateArgs& args);

}  // namespace bm
