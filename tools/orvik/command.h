// The orvik driver's command table: each command file registers its commands.
#pragma once

#include <orvik/file_listing.h>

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

// orvik image with a file selection (file_commands.cpp): whether `args` hold
// --select, --exclude or --rules, and the verb run with them.
bool HasSelectionOptions(const std::vector<std::string>& args);
// The selection options of `args` (shared by image and copy): --select PATH
// and --exclude PATH (repeatable), --rules FILE ("+ PATH" / "- PATH" lines,
// "#" comments); the other words go to `rest`. On a fault the message is
// printed and `status` is the exit status, -1 meaning: print the usage.
bool TakeSelectionOptions(const char* verb, const std::vector<std::string>& args, orvik::FileSelection& selection,
                          std::vector<std::string>& rest, int& status);
int ImageSelected(const std::vector<std::string>& args);
extern const char* kImageSelectedUsage;

}  // namespace orvik_cli
