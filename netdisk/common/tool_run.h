// Running a network-disk administration tool from an argument vector and reading what it printed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "netdisk/common/system_paths.h"

namespace Netdisk {

// The longest command line, as the arguments joined by blanks, that a tool
// is given; a longer one is refused before anything runs.
constexpr size_t kMaxCommandLine = 1022;
// Tool output beyond this many bytes is read and dropped.
constexpr size_t kMaxToolOutput = 1 << 20;

// The outcome of one run: everything the tool wrote to its standard output,
// then everything it wrote to its standard error (so a line of one is never
// cut by the other), and its exit status (-1 when it could not start, did not
// end normally or was killed at the time-out).
struct ToolRun {
  std::string output;
  int status = -1;
  bool refused = false;  // the command line was too long: nothing ran
  bool succeeded() const { return status == 0; }
};

// The environment every tool gets: the system PATH and LANG=C, nothing of
// the caller's (no LD_LIBRARY_PATH, no LD_PRELOAD).
std::vector<std::string> ToolEnvironment();

// True when the arguments joined by blanks are at most kMaxCommandLine long.
bool CommandLineFits(const std::vector<std::string>& argv);

// Runs argv[0] (an absolute path; an empty one counts as a tool that cannot
// start) with every element as one literal argument, no shell, in the tool
// environment, with standard input "/dev/null". Waits at most `timeout_ms`
// for its end (then kills it). Never throws.
ToolRun RunTool(const std::vector<std::string>& argv, unsigned timeout_ms);

// `text` with every occurrence of each non-empty secret replaced by "***".
std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets);

// Loads each module that "/sys/module" (under the root) does not list yet
// with the trusted modprobe and that fixed name, in order; false as soon as
// one is still missing after its load.
bool LoadKernelModules(const SystemPaths& paths, const std::vector<std::string>& modules);

// Milliseconds of the monotonic clock.
uint64_t MonotonicMs();

// Overwrites a string's bytes before it is cleared (keys and passwords).
void WipeString(std::string& text);

}  // namespace Netdisk
