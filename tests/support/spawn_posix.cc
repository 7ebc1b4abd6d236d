/*
 * Copies every string into storage the object owns, then builds the null-terminated pointer arrays
 * over that storage.
 */
#include "support/spawn_posix.h"

extern char** environ;

namespace bm::test {

SpawnVectors::SpawnVectors(const std::string& exe, const std::vector<std::string>& args,
                           const std::vector<EnvOverride>& env) {
  argv_text_.push_back(exe);
  argv_text_.insert(argv_text_.end(), args.begin(), args.end());
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool overridden = false;
    // The "=" keeps an override of PATH from also dropping PATHEXT.
    for (const EnvOverride& o : env) overridden |= entry.rfind(o.first + "=", 0) == 0;
    if (!overridden) env_text_.push_back(entry);
  }
  for (const EnvOverride& o : env) {
    if (o.second) env_text_.push_back(o.first + "=" + *o.second);
  }
  // Pointers are taken only once the strings are complete, since growing a vector can move its
  // strings.
  for (std::string& a : argv_text_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (std::string& e : env_text_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

}  // namespace bm::test
