// orvik: a small command-line driver over the library's exported API.
#include "command.h"

#include <orvik/version.h>

#include <cstdio>

namespace orvik_cli {

namespace {

std::vector<Command>& Table() {
  static std::vector<Command> table;
  return table;
}

CommandRegistration version_command({"version", "version  print the library version",
                                     [](const std::vector<std::string>&) {
                                       std::printf("liborvik %s\n", orvik::GetLibraryVersion());
                                       return 0;
                                     }});

int Usage() {
  std::fprintf(stderr, "usage: orvik COMMAND [ARGS]\ncommands:\n");
  for (const Command& c : Commands()) std::fprintf(stderr, "  %s\n", c.usage.c_str());
  return 2;
}

}  // namespace

void RegisterCommand(Command command) { Table().push_back(std::move(command)); }

const std::vector<Command>& Commands() { return Table(); }

}  // namespace orvik_cli

int main(int argc, char** argv) {
  using namespace orvik_cli;
  if (argc < 2) return Usage();
  std::string name = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  for (const Command& c : Commands()) {
    if (c.name == name) return c.run(args);
  }
  return Usage();
}
