// The orvik driver's command table: each command file registers its commands.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orvik_cli {

// A command gets its arguments after the command word and returns the exit status.
using CommandFunction = std::function<int(const std::vector<std::string>& args)>;

struct Command {
  std::string name;
  std::string usage;  // one line: "detect IMAGE|DEVICE [--start S --size N]  the type id and name"
  CommandFunction run;
};

// Registers a command; used through a file-level static CommandRegistration.
void RegisterCommand(Command command);
const std::vector<Command>& Commands();

struct CommandRegistration {
  explicit CommandRegistration(Command command) { RegisterCommand(std::move(command)); }
};

}  // namespace orvik_cli
