// orvik: a small command-line driver over the library's exported API.
#include "command.h"
#include "common_options.h"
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

void PrintUsage(FILE* to) {
  std::fprintf(to, "usage: orvik COMMAND [ARGS]\nnumbers are decimal; each option is given at most once; every "
               "command takes --help, and --sector-size BYTES: the sector size image files count in (default: the "
               "one their volume records, else 512)\ncommands:\n");
  for (const Command& c : Commands()) std::fprintf(to, "  %s\n", c.usage.c_str());
  std::fprintf(to, "  help [COMMAND]  print this usage, or the command's\n");
}

int Usage() {
  PrintUsage(stderr);
  return 2;
}

// orvik help, orvik --help, orvik help COMMAND: the usage on standard output.
int Help(const std::vector<std::string>& args) {
  if (args.empty()) {
    PrintUsage(stdout);
    return 0;
  }
  for (const Command& c : Commands())
    if (c.name == args[0] && args.size() == 1) {
      std::printf("usage: orvik %s\n", c.usage.c_str());
      return 0;
    }
  std::fprintf(stderr, "orvik: help: unknown command %s\n", args[0].c_str());
  return Usage();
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
  if (name == "help" || name == "--help" || name == "-h") return Help(args);
  for (const Command& c : Commands()) {
    if (c.name != name) continue;
    const int taken = TakeCommonOptions(c, args);
    if (taken >= 0) return taken;
    // Commands that write nothing but their output end at a stop signal;
    // the others stop at their operation's next safe point.
    SetStopMode(ReadsOnly(name) ? StopMode::kEnd : StopMode::kCancel, name);
    int status = c.run(args);
    if (const int stop = PendingStopSignal(); stop != 0 && !StopReported()) {
      // A short write that could not stop halfway (a label) came to its end,
      // or the signal came after the operation's last point it could stop
      // at (while the command read back what it had written). A failure was
      // said above, and the signal changed nothing of it.
      std::fprintf(stderr, "orvik: %s: %s received; the command had no point left where it could stop%s\n",
                   name.c_str(), StopSignalName(stop),
                   status == 0 ? " and finished: its work is complete" : "");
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
