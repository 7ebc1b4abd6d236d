#include "driver/command_line.h"

#include "base/unicode.h"

namespace bm {

Result<UpdateArgs> prepare_arguments(const std::vector<std::string>& elements) {
  if (elements.size() != 9) {
    const std::size_t count = elements.empty() ? 0 : elements.size() - 1;
    return Error{
        "expected 8 args (parent_pid archive_path sha256 install_dir exe_path version filename "
        "signature_hex), got " +
        std::to_string(count)};
  }
  UpdateArgs args;
  args.archive_path = Path(elements[2]);
  args.sha256 = to_lower_unicode(elements[3]);
  args.install_dir = Path(elements[4]);
  args.exe_path = Path(elements[5]);
  args.version = elements[6];
  args.filename = elements[7];
  args.signature_hex = to_lower_unicode(elements[8]);
  return args;
}

void log_arguments(Log* log, const UpdateArgs& args) {
  log_line(log, "  archive:     " + args.archive_path.text());
  log_line(log, "  sha256:      " + args.sha256);
  log_line(log, "  install_dir: " + args.install_dir.text());
  log_line(log, "  exe_path:    " + args.exe_path.text());
  log_line(log, "  version:     " + args.version);
  log_line(log, "  filename:    " + args.filename);
}

}  // namespace bm
