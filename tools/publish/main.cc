// brackmoss-publish: the studio's side of an update. Each subcommand is one
// entry in kCommands; its logic lives in its own file so tests can call it.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "publish/pack.h"
#include "publish/sign.h"
#include "publish/verify_package.h"

namespace {

using CommandFunction = int (*)(bm::Platform& os, const std::vector<std::string>& args,
                                std::ostream& out, std::ostream& err);

struct Command {
  std::string_view name;
  std::string_view summary;
  CommandFunction run;
};

constexpr Command kCommands[] = {
    {"pack", "pack a game build into an update archive", bm::publish::pack_command},
    {"sign", "hash an update archive and sign its manifest", bm::publish::sign_command},
    {"verify", "run the updater's package checks on a signed archive", bm::publish::verify_command},
};

int usage(std::ostream& out, int code) {
  out << "usage: brackmoss-publish <command> [arguments]\n\ncommands:\n";
  for (const Command& command : kCommands) {
    out << "  " << command.name << std::string(10 - command.name.size(), ' ') << command.summary
        << "\n";
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage(std::cerr, 2);
  const std::string_view name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") return usage(std::cout, 0);
  for (const Command& command : kCommands) {
    if (command.name != name) continue;
    std::vector<std::string> args(argv + 2, argv + argc);
    return command.run(bm::system_platform(argc, argv), args, std::cout, std::cerr);
  }
  std::cerr << "brackmoss-publish: unknown command " << name << "\n";
  return usage(std::cerr, 2);
}
