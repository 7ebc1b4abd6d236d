// The seed makers' common main: writes each named text into the folder
// given, or with --check writes nothing and fails when a seed there is
// missing or differs, so a change of a format shows as a stale corpus until
// the seeds are made again. A seed that `parses` refuses stops it: such a
// seed would only test the refusal.
#pragma once

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace seeds {

using Texts = std::vector<std::pair<std::string, std::string>>;

inline std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `refusal` gives the parser's error for a text, or none when it parses.
template <typename Refusal>
int write_or_check(int argc, char** argv, const char* tool, const Texts& texts, Refusal refusal) {
  const bool check = argc == 3 && std::string(argv[1]) == "--check";
  if (argc != 2 && !check) {
    std::fprintf(stderr, "usage: %s [--check] DIR\n", tool);
    return 2;
  }
  const std::string dir = argv[argc - 1];
  int status = 0;
  for (const auto& [name, text] : texts) {
    if (const std::optional<std::string> why = refusal(text)) {
      std::fprintf(stderr, "%s does not parse: %s\n", name.c_str(), why->c_str());
      return 1;
    }
    const std::string path = dir + "/" + name;
    if (check) {
      if (read(path) != text) {
        std::fprintf(stderr, "%s is missing or stale: run %s %s\n", path.c_str(), tool,
                     dir.c_str());
        status = 1;
      }
      continue;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return status;
}

// The refusal write_or_check takes, of a parser that gives a Result.
template <typename Parse>
auto refusal_of(Parse parse) {
  return [parse](const std::string& text) -> std::optional<std::string> {
    const auto parsed = parse(text);
    if (parsed.ok()) return std::nullopt;
    return parsed.error();
  };
}

}  // namespace seeds
