// What posix_spawn needs to start a test program: its argv, and this
// process's environment with overrides applied.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace bm::test {

class SpawnVectors {
 public:
  // `exe` is argv[0]. An override replaces the variable of that name, or
  // unsets it when its value is nullopt.
  SpawnVectors(const std::string& exe, const std::vector<std::string>& args,
               const std::vector<EnvOverride>& env);
  SpawnVectors(const SpawnVectors&) = delete;
  SpawnVectors& operator=(const SpawnVectors&) = delete;

  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> argv_text_;
  std::vector<std::string> env_text_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

}  // namespace bm::test
