// The command-line splitter takes whatever the launcher wrote.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/arguments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string line;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    line += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  }
  const std::vector<std::u16string> elements = bm::split_command_line(line);
  // The program path is always there, and no element is longer than the line.
  if (elements.empty()) __builtin_trap();
  for (const std::u16string& e : elements) {
    if (e.size() > line.size()) __builtin_trap();
  }
  (void)bm::arguments_from_command_line(line, std::nullopt).ok();
  return 0;
}
