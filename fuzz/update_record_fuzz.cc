// The crash record is read from the installation folder, where any program
// of the player's can have damaged it; a record that parses must be one the
// formatter could have written, and read back as the same record.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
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
    if (a.files[i].previous() != b.files[i].previous() || a.files[i].link() != b.files[i].link()) {
      return false;
    }
  }
  return true;
}

// The input with its end line (if it has one) made anew over the rest: a
// mutation almost never keeps the checksum right, and without this the lines
// behind it would hardly be reached.
std::string with_checksum(std::string_view bytes) {
  std::string body(bytes);
  const std::size_t last = body.rfind('\n', body.empty() ? 0 : body.size() - 2);
  const std::size_t start = last == std::string::npos ? 0 : last + 1;
  if (body.compare(start, 4, "end ") == 0) body.resize(start);
  if (!body.empty() && body.back() != '\n') body += '\n';
  const auto sum = static_cast<unsigned long>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  char end[32];
  std::snprintf(end, sizeof end, "end %lx\n", sum);
  return body + end;
}

void check(std::string_view bytes) {
  const bm::Result<bm::UpdateRecord> record = bm::parse_update_record(bytes);
  if (!record.ok()) return;
  // Recovery acts on these paths inside install_dir: nothing else may pass.
  for (const bm::RecordedFile& f : record.value().files) {
    if (!bm::is_recordable_name(f.relative)) __builtin_trap();
    if (f.link() && f.previous()) __builtin_trap();
  }
  if (record.value().previous_marker) {
    for (const std::string& e : *record.value().previous_marker) {
      if (!bm::is_acceptable_marker_entry(e)) __builtin_trap();
    }
  }
  const std::string text = bm::format_update_record(record.value());
  // A record of an earlier version is read but never written again: the
  // formatter writes the current version, with proofs the old one lacks.
  if (bytes.substr(0, bytes.find('\n')) != std::string_view(text).substr(0, text.find('\n'))) {
    return;
  }
  const bm::Result<bm::UpdateRecord> again = bm::parse_update_record(text);
  if (!again.ok() || !same(record.value(), again.value())) __builtin_trap();
  // The formatter's text is the record's one spelling.
  if (bm::format_update_record(again.value()) != text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(bytes);
  check(with_checksum(bytes));
  return 0;
}
