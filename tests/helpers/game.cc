// A stand-in game for whole-update tests, built once per version (GAME_VERSION).
// Started with no arguments, as the updater relaunches it, it writes
// "{its path}.ran" holding which version ran, then exits.
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 1) return 2;
  const std::string path = std::string(argv[0]) + ".ran";
  std::ofstream ran(path, std::ios::binary);
  ran << "game " GAME_VERSION " ran\n";
  ran.close();
  return ran ? 0 : 1;
}
