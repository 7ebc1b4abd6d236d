// The whole-update tests' inputs, made at build time (fixtures.cmake).
#pragma once

#include <map>
#include <string>

#include "support/process.h"
#include "support/test_util.h"

namespace bm::test {

inline Path fixtures() { return build_output(BM_E2E_FIXTURES); }

// A package's manifest: "name=value" lines, as the fixture scripts write them.
inline std::map<std::string, std::string> read_manifest(const std::string& package) {
  std::map<std::string, std::string> fields;
  for (const std::string& line : read_lines(fixtures().join(package + ".manifest"))) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

}  // namespace bm::test
