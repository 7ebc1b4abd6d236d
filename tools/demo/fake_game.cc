// A stand-in for the game in the demo. Started with --start-update, it does
// what the real game does: it starts the updater with the eight arguments and
// goes on running for a moment, so the updater has to wait for it. Started
// with no arguments (the updater's relaunch), it notes in played.txt beside
// itself which version ran.
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string self_path() {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

std::string dir_of(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

}  // namespace

int main(int argc, char** argv) {
  const std::string self = self_path();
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
