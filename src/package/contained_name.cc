#include "package/contained_name.h"

#include <string>

#include "base/path_rules.h"

namespace bm {

bool is_contained_name(std::string_view name) { return is_contained(Path(std::string(name))); }

}  // namespace bm
