// A stand-in for a running game: keeps running until a file named like its
// own path plus ".stop" appears, or for 30 seconds at most, then exits 0.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 1) return 2;
  const std::string stop = std::string(argv[0]) + ".stop";
  for (int i = 0; i < 600; ++i) {
    if (std::ifstream(stop).good()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}
