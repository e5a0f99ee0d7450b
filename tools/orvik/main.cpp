// orvik: a small command-line driver over the library's exported API.
#include "command.h"
#include "stop_signals.h"

#include <orvik/version.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

// Commands that only read volumes and print (or write files of their own).
bool ReadsOnly(const std::string& name) {
  for (const char* reader : {"device", "read-sectors", "list", "hashes", "detect", "info", "bitmap", "check",
                             "version", "maps", "message", "help"})
    if (name == reader) return true;
  return false;
}

int Usage() {
  std::fprintf(stderr, "usage: orvik COMMAND [ARGS]\nnumbers are decimal; each option is given at most once\ncommands:\n");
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
    if (c.name != name) continue;
    // Commands that write nothing but their output end at a stop signal;
    // the others stop at their operation's next safe point.
    SetStopMode(ReadsOnly(name) ? StopMode::kEnd : StopMode::kCancel, name);
    int status = c.run(args);
    if (const int stop = PendingStopSignal(); stop != 0 && !StopReported()) {
      // A short write that could not stop halfway (a label) came to its end.
      std::fprintf(stderr, "orvik: %s: %s received; the command had no point where it could stop and finished\n",
                   name.c_str(), StopSignalName(stop));
    }
    // Output that could not be written is a failure, whatever the command
    // did: a report cut short must not look like a complete one.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      std::fprintf(stderr, "orvik: %s: cannot write standard output: %s\n", name.c_str(),
                   std::strerror(errno != 0 ? errno : EIO));
      if (status == 0) status = 1;
    }
    return status;
  }
  std::fprintf(stderr, "orvik: unknown command %s\n", name.c_str());
  return Usage();
}
