// The orvik driver's shared pieces: strict argument parsing, error reports, and long operations with progress and interruption.
#pragma once

#include <orvik/engine.h>
#include <orvik/error.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvik_cli {

// Exit statuses: 0 done, 1 failed, 2 bad command line; an operation stopped
// by SIGINT or SIGTERM exits with 128 + the signal's number (130, 143).
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// One --name VALUE option a command takes.
struct OptionSpec {
  const char* name;  // "--start"
  const char* value; // "SECTOR", shown in the usage
};

// A command's words and options after strict parsing: every option known,
// given at most once and followed by its value; the word count within
// [min_words, max_words].
struct Arguments {
  std::vector<std::string> words;
  std::vector<std::pair<std::string, std::string>> options;
  const std::string* Option(const std::string& name) const;
};

// False after printing why (to standard error) when the arguments do not fit.
bool ParseArguments(const std::string& command, const std::vector<std::string>& args,
                    const std::vector<OptionSpec>& specs, size_t min_words, size_t max_words, Arguments& out);

// The words of `args` without the switch `flag` (an option without a value,
// such as "--raw"); `present` tells whether it was given.
std::vector<std::string> WithoutFlag(const std::vector<std::string>& args, const char* flag, bool& present);

// A decimal number: digits only (no sign, no blanks, no leading zero except
// "0" itself, no base prefix) that fits 64 bits. False after printing why.
bool ParseDecimal(const std::string& command, const std::string& what, const std::string& text, uint64_t& value);
// The option's value as a decimal number, when the option was given.
bool OptionNumber(const std::string& command, const Arguments& a, const char* name, uint64_t& value);

// Prints "usage: orvik USAGE" and returns kExitUsage.
int Usage(const std::string& usage);

// The error's code, text and path, and those of its inner causes, as one line.
std::string DescribeError(const Common::Error& error);
// Prints "orvik: WHAT: " and the error, and returns kExitFailed.
int Fail(const std::string& what, const Common::Error& error);

// What a long operation writes: how messages name it ("the destination X";
// empty: the path), its path, and whether the operation rewrites it in place
// (a resize, a move on one image), which then stops only before its first write.
struct Destination {
  std::string label;
  std::string path;
  bool in_place = false;
};

// Runs a long operation with a progress bar (drawn on a terminal) and
// SIGINT/SIGTERM caught (stop_signals.h): a signal asks the operation to
// cancel at its next safe point (a move past its first write ignores it and
// finishes). `what` says what is being done; a stop names the destination's
// state ("intact at its old size", "not created", "unchanged",
// "incomplete"). A signal that came before it began starts nothing. The
// exit status.
int RunLongOperation(const std::string& what, const Destination& destination,
                     const std::function<Common::Error(const orvik::OperationControl&)>& operation);
// The same for a destination named only by `destination` (state: incomplete).
int RunLongOperation(const std::string& what, const std::string& destination,
                     const std::function<Common::Error(const orvik::OperationControl&)>& operation);
// RunLongOperation for a copy or resize whose volume was asked to start at
// sector `start`: when it succeeds and the volume starts elsewhere (a move
// that keeps the source's cluster grid), prints where.
int RunPlacedOperation(const std::string& what, const Destination& destination, uint64_t start,
                       const std::function<Common::Error(const orvik::OperationControl&)>& operation);

}  // namespace orvik_cli
