/* A game's smallest use of the update client from C (also valid C++): a
 * client on an empty installation, its status, and a check that must fail
 * without a server, with a reason. Linked against the shared library, the
 * static archive or the README's link lines; prints "client ok" and exits 0
 * only when every answer is the one expected.
 *
 * usage: c_caller WORK_DIR */
#include <stdio.h>
#include <string.h>

#include "brackmoss_client.h"

static int fail(const char* what, const char* detail) {
  fprintf(stderr, "FAILED: %s: %s\n", what, detail);
  return 1;
}

int main(int argc, char** argv) {
  char install[1024];
  char state[1024];
  char download[1024];
  bmc_client* c;
  bmc_status s;
  bmc_release_status r;
  int kind = -1;
  int rc;
  if (argc != 2) return fail("usage", "c_caller WORK_DIR");
  snprintf(install, sizeof install, "%s/game", argv[1]);
  snprintf(state, sizeof state, "%s/state", argv[1]);
  snprintf(download, sizeof download, "%s/download", argv[1]);
  /* Port 1 on loopback: nothing listens, the check fails at once. */
  c = bmc_create("https://127.0.0.1:1/brackmoss-feed.txt", install, state, download);
  if (c == NULL) return fail("bmc_create", "null");
  if (bmc_get_status(c, &s) != BMC_OK) return fail("bmc_get_status", bmc_last_error(c));
  if (s.update != BMC_UPDATE_NONE || strcmp(s.installed_build, "") != 0) {
    return fail("status of an empty installation", s.installed_build);
  }
  rc = bmc_check(c, &kind, NULL);
  if (rc != BMC_FAILED || strcmp(bmc_last_error(c), "") == 0) {
    return fail("a check without a server", "did not fail with a reason");
  }
  if (bmc_get_status(c, &s) != BMC_OK || strcmp(s.last_check_error, "") == 0) {
    return fail("status after a failed check", "no reason kept");
  }
  if (bmc_check(NULL, &kind, NULL) != BMC_MISUSE) return fail("bmc_check(NULL)", "not misuse");
  if (bmc_get_release_status(c, &r) != BMC_OK)
    return fail("bmc_get_release_status", bmc_last_error(c));
  if (strcmp(r.channel, "") != 0 || strcmp(r.offered_version, "") != 0 || r.update_required != 0 ||
      r.critical != 0 || r.held_back != 0) {
    return fail("release status before a successful check", r.channel);
  }
  if (bmc_set_channel(c, "Beta", "https://127.0.0.1:1/beta.txt") != BMC_MISUSE) {
    return fail("bmc_set_channel(\"Beta\")", "not misuse");
  }
  bmc_set_rate_limit(c, 65536);
  bmc_set_rate_limit(NULL, 0);
  if (bmc_set_channel(c, "beta", "https://127.0.0.1:1/beta.txt") != BMC_OK) {
    return fail("bmc_set_channel", bmc_last_error(c));
  }
  bmc_destroy(c);
  printf("client ok\n");
  return 0;
}
