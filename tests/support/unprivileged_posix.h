// Running test code as an unprivileged user (POSIX only): root ignores
// permission bits, so only such a user meets what they block.
#pragma once

#include <sys/types.h>

#include <functional>

#include "base/path.h"

namespace bm::test {

// The user and group "nobody" stands for.
inline constexpr uid_t kNobody = 65534;

// Runs `body` in a forked child as uid and gid kNobody with no supplementary
// groups (what `setpriv --reuid=65534 --regid=65534 --clear-groups` does),
// and gives its exit status, or -1 when it did not exit normally. Without
// root the child runs as the current user, unprivileged already.
int run_unprivileged(const std::function<int()>& body);

// Gives `p` to kNobody when running as root (else nothing); false on failure.
bool give_to_nobody(const Path& p);

}  // namespace bm::test
