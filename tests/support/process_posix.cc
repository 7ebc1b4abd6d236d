#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/process.h"

extern char** environ;

namespace bm::test {

Result<int> run_process(const Path& exe, const std::vector<std::string>& args,
                        const std::vector<EnvOverride>& env) {
  std::vector<std::string> argv_text = {exe.text()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool overridden = false;
    for (const EnvOverride& o : env) overridden |= entry.rfind(o.first + "=", 0) == 0;
    if (!overridden) env_text.push_back(entry);
  }
  for (const EnvOverride& o : env) {
    if (o.second) env_text.push_back(o.first + "=" + *o.second);
  }

  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, exe.text().c_str(), nullptr, nullptr, argv.data(), envp.data());
  if (rc != 0) return Error{"start " + exe.text() + ": " + os_error_text(rc)};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error{"wait for " + exe.text() + ": " + os_error_text(errno)};
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return Error{exe.text() + " ended by signal " + std::to_string(WTERMSIG(status))};
}

Path build_output(const std::string& unix_path) { return Path(unix_path); }

}  // namespace bm::test
