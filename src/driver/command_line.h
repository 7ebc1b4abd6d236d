// The command line: splitting, the argument count and the prepared fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "base/result.h"
#include "platform/platform.h"

namespace bm {

// Splits a Windows command line the way the game's launcher quotes it: the
// program path by its own simple rule, then the arguments with the backslash
// and quote rules of the C runtime. The first element is the program path.
std::vector<std::u16string> split_command_line(std::u16string_view line);

// The elements of the command line as UTF-8, program path first. Fails when an
// element is not well-formed Unicode: such a run must stop before anything is
// verified.
Result<std::vector<std::string>> command_line_elements(const RawCommandLine& raw);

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
