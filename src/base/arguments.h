// The process's arguments as the updater reads them: UTF-8 texts, the
// program path first. The platform gives them so (Platform::arguments); the
// rules it follows are these pure functions, tested on every host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace bm {

// Splits a Windows command line the way the game's launcher quotes it: the
// program path by its own simple rule, then the arguments with the backslash
// and quote rules of the C runtime. The first element is the program path.
std::vector<std::u16string> split_command_line(std::u16string_view line);

// The arguments of a Windows command line: split, then each converted to
// UTF-8. An empty line gives the running executable's path `image` alone.
// Fails with "command line argument {i} is not well-formed UTF-16; refusing":
// such a run must stop before anything is verified.
Result<std::vector<std::string>> arguments_from_command_line(
    std::u16string_view line, const std::optional<std::string>& image);

// The arguments of a POSIX argv, checked to be UTF-8. Fails with "command
// line argument {i} is not valid UTF-8; refusing".
Result<std::vector<std::string>> arguments_from_argv(const std::vector<std::string>& argv);

}  // namespace bm
