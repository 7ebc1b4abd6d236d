// A stand-in for the game in the demo. Started with --update, it does what
// the real game does with the update client: checks the signed feed,
// downloads what it offers, starts the updater and goes on running for a
// moment, so the updater has to wait for it. Started with --start-update, it
// starts the updater itself with the eight arguments. Started with no
// arguments (the updater's relaunch), it notes in played.txt beside itself
// which version ran.
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "client/brackmoss_client.h"

extern char** environ;

namespace {

std::string self_path() {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

std::string dir_of(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

}  // namespace

// The game's update loop: the client library's three calls.
int update(const std::string& self, const char* feed_url, const char* updater,
           const char* state_dir, const char* download_dir) {
  bmc_client* client = bmc_create(feed_url, dir_of(self).c_str(), state_dir, download_dir);
  if (client == nullptr) return 1;
  int kind = BMC_UP_TO_DATE;
  std::uint64_t size = 0;
  int rc = bmc_check(client, &kind, &size);
  if (rc == BMC_OK && kind == BMC_UP_TO_DATE) {
    std::printf("game %s: up to date\n", GAME_VERSION);
  } else if (rc == BMC_OK) {
    std::printf("game %s: %s to %s available, %llu bytes; downloading\n", GAME_VERSION,
                kind == BMC_PATCH ? "a patch" : "the full package", bmc_offer_version(client),
                static_cast<unsigned long long>(size));
    int shown = -1;
    rc = bmc_download(
        client,
        [](void* user, std::uint64_t done, std::uint64_t total) {
          int& last = *static_cast<int*>(user);
          const int quarter = total == 0 ? 4 : static_cast<int>(done * 4 / total);
          if (quarter != last) std::printf("   %3d %%\n", quarter * 25);
          last = quarter;
        },
        &shown);
    if (rc == BMC_OK) rc = bmc_start_updater(client, updater, self.c_str());
  }
  if (rc != BMC_OK)
    std::printf("game %s: update failed: %s\n", GAME_VERSION, bmc_last_error(client));
  bmc_destroy(client);
  if (rc != BMC_OK || kind == BMC_UP_TO_DATE) return rc;
  std::printf("game %s: updater started, closing in 2 s\n", GAME_VERSION);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return 0;
}

int main(int argc, char** argv) {
  const std::string self = self_path();
  if (argc == 6 && std::string(argv[1]) == "--update") {
    return update(self, argv[2], argv[3], argv[4], argv[5]);
  }
  if (argc == 8 && std::string(argv[1]) == "--start-update") {
    // updater archive sha256 version filename signature_hex
    const std::string pid = std::to_string(::getpid());
    const std::string install_dir = dir_of(self);
    std::vector<std::string> args = {argv[2], pid,     argv[3], argv[4], install_dir,
                                     self,    argv[5], argv[6], argv[7]};
    std::vector<char*> c_args;
    c_args.reserve(args.size() + 1);
    for (std::string& a : args) c_args.push_back(a.data());
    c_args.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawn(&child, c_args[0], nullptr, nullptr, c_args.data(), environ) != 0) {
      std::perror("start updater");
      return 1;
    }
    std::printf("game %s: updater started, closing in 2 s\n", GAME_VERSION);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return 0;
  }
  FILE* played = std::fopen((dir_of(self) + "/played.txt").c_str(), "a");
  if (played == nullptr) return 1;
  std::fprintf(played, "Brackmoss %s started\n", GAME_VERSION);
  std::fclose(played);
  return 0;
}
