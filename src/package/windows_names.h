// The names a file or directory cannot have on Windows. The publisher refuses
// a build holding one before it packs it: once an archive ships, the players'
// machines decide what each name becomes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bm {

// Why one file or directory name cannot exist on Windows, or none. `name` is
// a single component.
std::optional<std::string> windows_name_problem(std::string_view name);

}  // namespace bm
