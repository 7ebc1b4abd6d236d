// Runs a command-line tool as a user would, capturing what it prints (POSIX
// only: the tools that need it are built for the build host).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace bm::test {

struct Captured {
  int code = -1;  // the exit code; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

struct CaptureInput {
  // Standard input: this text, or /dev/null when none, or no descriptor at
  // all with `close_stdin`.
  std::optional<std::string> stdin_text;
  bool close_stdin = false;
  std::vector<EnvOverride> env;
  std::string cwd;  // empty: the test's own
};

// Shorthands for the common inputs.
inline CaptureInput stdin_text(std::string text) {
  CaptureInput input;
  input.stdin_text = std::move(text);
  return input;
}
inline CaptureInput stdin_closed(std::vector<EnvOverride> env = {}) {
  CaptureInput input;
  input.close_stdin = true;
  input.env = std::move(env);
  return input;
}
inline CaptureInput with_env(std::vector<EnvOverride> env) {
  CaptureInput input;
  input.env = std::move(env);
  return input;
}
inline CaptureInput in_directory(std::string cwd) {
  CaptureInput input;
  input.cwd = std::move(cwd);
  return input;
}

Captured run_captured(const std::string& exe, const std::vector<std::string>& args,
                      const CaptureInput& input = {});

// The same through /bin/sh -c, for pipelines written as a studio would.
Captured run_shell(const std::string& script, const CaptureInput& input = {});

}  // namespace bm::test
