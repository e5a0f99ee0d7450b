// How the storage-stack probes reach the system: files, nodes, directories and tools.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace orvik {

// Tests point the probes at a scratch tree that stands in for the machine:
// every absolute system path the probes open or examine ("/proc/mdstat",
// "/dev/mapper/...") is looked up under the root, while the paths the probes
// record stay the system's own. The default root is "" (the real system).
// Set before any probe runs; not guarded.
void SetProbeRootForTesting(const std::string& root);
// The system path as the probes open it.
std::string ProbeSystemPath(const std::string& path);

// Tests make fake tools findable: when a tool directory is set, a tool is
// looked up only there (an executable file of that name), never in PATH.
// Otherwise Common::FindInPath. Set before any probe runs; not guarded.
void SetProbeToolDirectoryForTesting(const std::string& directory);
// The full path of the tool, or empty when it is not found. The further
// folders are searched after PATH (only trusted ones, as Common::FindInPath
// demands; never with a test tool directory set).
std::string FindProbeTool(const std::string& name, const std::vector<std::string>& further_folders = {});

// The device number stat reports for a node (st_rdev), or nothing when the
// path cannot be examined.
std::optional<dev_t> NodeDeviceNumber(const std::string& path);
// The same only for block-device nodes.
std::optional<dev_t> BlockNodeNumber(const std::string& path);
// True when the path is a directory.
bool IsDirectoryPath(const std::string& path);
// The entry names of a directory ("." and ".." left out), in directory order;
// nothing when it cannot be opened.
std::optional<std::vector<std::string>> ListDirectory(const std::string& path);

// True when the running kernel has the device-mapper driver: a /dev/mapper
// folder, or a "device-mapper" line in the block section of /proc/devices
// (both under the probe root). LVM, dmraid and the dmsetup probes need it;
// without it their tools are not run.
bool DeviceMapperPresent();

// A command stream from Common::OpenCommandPipe, given back through
// Common::CloseCommandPipe when the holder goes out of scope or is reset.
class ScopedPipe {
 public:
  ScopedPipe() = default;
  explicit ScopedPipe(FILE* stream) : stream_(stream) {}
  ~ScopedPipe() { Reset(nullptr); }
  ScopedPipe(const ScopedPipe&) = delete;
  ScopedPipe& operator=(const ScopedPipe&) = delete;
  // Gives back the held stream and holds the new one.
  void Reset(FILE* stream);
  // Gives the stream back now and returns the command's exit status (-1 when
  // none was held or the command did not end normally).
  int Close();
  FILE* get() const { return stream_; }
  explicit operator bool() const { return stream_ != nullptr; }

 private:
  FILE* stream_ = nullptr;
};

// A file opened with fopen, closed when the holder goes out of scope.
class ScopedFile {
 public:
  explicit ScopedFile(FILE* file) : file_(file) {}
  ~ScopedFile() {
    if (file_) fclose(file_);
  }
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;
  FILE* get() const { return file_; }
  explicit operator bool() const { return file_ != nullptr; }

 private:
  FILE* file_;
};

// Opens a system file (under the probe root) for reading.
FILE* OpenSystemFile(const std::string& path);
// The whole content of a system file, nothing when it cannot be read. At most
// max_bytes are read.
std::optional<std::string> ReadSystemFile(const std::string& path, size_t max_bytes = 1 << 20);

// Runs argv (argv[0] a full tool path; every element one literal argument, no
// shell) and returns its standard output, at most max_bytes of it; nothing
// when it cannot be started. status receives the exit status when given.
std::optional<std::string> RunToolOutput(const std::vector<std::string>& argv, int* status = nullptr,
                                         size_t max_bytes = 4 << 20);
// One load of the maps (start-up, a full refresh, one batch of
// notifications) asks each tool once: while a scope lives on the calling
// thread, RunToolOutput answers an argument vector it has run already with
// that run's answer. Scopes nest; the answers go with the outermost one.
class ToolAnswerScope {
 public:
  ToolAnswerScope();
  ~ToolAnswerScope();
  ToolAnswerScope(const ToolAnswerScope&) = delete;
  ToolAnswerScope& operator=(const ToolAnswerScope&) = delete;
};

// How many tools RunToolOutput has started in this process (for tests and
// benchmarks that count a load's tool runs).
uint64_t ToolRunsStarted();

// Runs argv with all output discarded and returns the exit status (-1 when it
// cannot be started).
int RunToolStatus(const std::vector<std::string>& argv);

// Reads a whole word as an unsigned decimal number: digits only (no sign, no
// blank), and it must fit 64 bits (or 32 for the second form).
bool ParseDecimal(const std::string& word, uint64_t& value);
bool ParseDecimal(const std::string& word, uint32_t& value);

// Splits text into lines (without their line ends); a last line without a
// line end is kept and marked in last_unterminated when given.
std::vector<std::string> SplitLines(const std::string& text, bool* last_unterminated = nullptr);
// Blank-separated words (blanks: space, tab, newline, carriage return, vertical
// tab, form feed).
std::vector<std::string> SplitWords(const std::string& text);

}  // namespace orvik
