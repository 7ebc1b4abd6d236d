/*
 * Turns the platform's raw command line into checked update arguments. A UTF-16 line is split into
 * elements and converted to UTF-8, while an argv that is already split is only checked for
 * validity. Both routes give a list with the program path first, which prepare_arguments counts
 * and maps to fields by position. One malformed element fails the whole list.
 */
#include "driver/command_line.h"

#include "base/unicode.h"

namespace bm {

namespace {
constexpr char16_t kQuote = u'"';
constexpr char16_t kBackslash = u'\\';
bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }
}  // namespace

std::vector<std::u16string> split_command_line(std::u16string_view line) {
  std::vector<std::u16string> out;
  std::size_t i = 0;
  const std::size_t n = line.size();

  // The program path: quotes toggle and are dropped, backslashes are literal.
  std::u16string program;
  bool quoted = false;
  for (; i < n; ++i) {
    const char16_t c = line[i];
    if (c == kQuote) {
      quoted = !quoted;
    } else if (!quoted && is_blank(c)) {
      break;
    } else {
      program += c;
    }
  }
  // Pushed even when empty, so the result has at least one element and arguments start at index 1.
  out.push_back(std::move(program));
  while (i < n && is_blank(line[i])) ++i;

  std::u16string current;
  quoted = false;
  while (i < n) {
    const char16_t c = line[i];
    if (!quoted && is_blank(c)) {
      out.push_back(std::move(current));
      current.clear();
      while (i < n && is_blank(line[i])) ++i;
      continue;
    }
    // Backslashes are special only before a quote, where each pair becomes one. Three and a quote
    // give one backslash and a literal quote; two and a quote give one backslash, and the quote is
    // left for the next turn to open or close quoting.
    if (c == kBackslash) {
      std::size_t run = 0;
      while (i < n && line[i] == kBackslash) {
        ++run;
        ++i;
      }
      if (i < n && line[i] == kQuote) {
        current.append(run / 2, kBackslash);
        if (run % 2 == 1) {
          current += kQuote;  // an escaped quote is literal
          ++i;
        }
      } else {
        current.append(run, kBackslash);
      }
      continue;
    }
    if (c == kQuote) {
      if (!quoted) {
        quoted = true;
        ++i;
      } else if (i + 1 < n && line[i + 1] == kQuote) {
        current += kQuote;  // "" inside quotes is one literal quote
        i += 2;
      } else if (i + 1 == n) {
        // Leaving quoted set is what keeps a trailing "" as an empty argument: current is empty
        // then, and the test after the loop relies on the flag.
        ++i;  // a final quote ends the scan still quoted
      } else {
        quoted = false;
        ++i;
      }
      continue;
    }
    current += c;
    ++i;
  }
  // Trailing blanks leave current empty and unquoted, so they add no extra argument.
  if (!current.empty() || quoted) out.push_back(std::move(current));
  return out;
}

Result<std::vector<std::string>> command_line_elements(const RawCommandLine& raw) {
  std::vector<std::string> out;
  if (!raw.is_utf16) {
    for (std::size_t i = 0; i < raw.argv.size(); ++i) {
      if (!is_valid_utf8(raw.argv[i])) {
        return Error{"command line argument " + std::to_string(i) +
                     " is not valid UTF-8; refusing"};
      }
      out.push_back(raw.argv[i]);
    }
    return out;
  }
  // With no line to split, the image path stands in as the program path, and the argument count
  // comes out as 0.
  if (raw.line.empty()) {
    out.push_back(raw.image.value_or(""));
    return out;
  }
  const std::vector<std::u16string> elements = split_command_line(raw.line);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    std::optional<std::string> text = utf16_to_utf8(elements[i]);
    if (!text) {
      return Error{"command line argument " + std::to_string(i) +
                   " is not well-formed UTF-16; refusing"};
    }
    out.push_back(std::move(*text));
  }
  return out;
}

Result<UpdateArgs> prepare_arguments(const std::vector<std::string>& elements) {
  // Nine is the program path plus eight arguments. The reported count leaves the path out, so 3
  // elements read "got 2"; the empty case is separate because size() - 1 would wrap around.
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
