// The crash record is read from the installation folder, where any program
// of the player's can have damaged it; a record that parses must be one the
// formatter could have written, and read back as the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "install/update_record.h"
#include "package/marker_format.h"

namespace {

bool same(const bm::UpdateRecord& a, const bm::UpdateRecord& b) {
  if (a.committed != b.committed || a.previous_marker != b.previous_marker) return false;
  if (a.files.size() != b.files.size()) return false;
  for (std::size_t i = 0; i < a.files.size(); ++i) {
    if (a.files[i].relative != b.files[i].relative) return false;
    if (a.files[i].previous != b.files[i].previous) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bm::Result<bm::UpdateRecord> record = bm::parse_update_record(bytes);
  if (!record.ok()) return 0;
  // Recovery acts on these paths inside install_dir: nothing else may pass.
  for (const bm::RecordedFile& f : record.value().files) {
    if (!bm::is_acceptable_marker_entry(f.relative)) __builtin_trap();
  }
  if (record.value().previous_marker) {
    for (const std::string& e : *record.value().previous_marker) {
      if (!bm::is_acceptable_marker_entry(e)) __builtin_trap();
    }
  }
  const std::string text = bm::format_update_record(record.value());
  const bm::Result<bm::UpdateRecord> again = bm::parse_update_record(text);
  if (!again.ok() || !same(record.value(), again.value())) __builtin_trap();
  // The formatter's text is the record's one spelling.
  if (bm::format_update_record(again.value()) != text) __builtin_trap();
  return 0;
}
