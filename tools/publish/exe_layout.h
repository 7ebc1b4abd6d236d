// Where an x86-64 executable's code and data lie, read from its headers
// (PE32+ or ELF64), for format 3's reference transform
// (package/code_references.h). Read defensively: a file that only looks like
// an executable gives no layout, or one whose regions are all inside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "package/code_references.h"

namespace bm::publish {

struct ExeLayout {
  enum class Kind { kPe, kElf } kind = Kind::kPe;
  std::uint64_t image_base = 0;
  std::uint64_t image_size = 0;
  // The file-backed parts of the sections the transform reads, by offset,
  // apart, each within the file.
  std::vector<CodeRegion> regions;
};

std::optional<ExeLayout> read_exe_layout(std::string_view file);

// The image address of the file's byte at `offset`, when a region holds it.
std::optional<std::uint64_t> address_of(const ExeLayout& layout, std::uint64_t offset);

}  // namespace bm::publish
