// Starting child processes: everything prepared before fork, only system calls between fork and exec.
#include "foundation/common/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "foundation/common/tool_search.h"

// Starts programs with chosen pipes, environment and directory, and collects their exit status.
// The free functions fill a ChildProcess and call Start, which opens the pipes, builds the
// argument and environment arrays, forks, and hands the parent's pipe ends out through the
// caller's slots. Allocation happens before fork, because the child of a multithreaded process may
// inherit a locked heap. A failed pipe or fork gives -1; a setup step that fails in the child
// shows only later, as exit status 127.
extern char** environ;

namespace Common {

namespace {

constexpr const char kReportVariable[] = "VANTREL_ERROR_REPORT_FILE";
constexpr const char kReportTemplate[] = "/tmp/.vantrel_report.XXXXXX";
constexpr const char kShell[] = "/bin/sh";

// Moves `fd` (close-on-exec) above `above`; closes the original. -1 on failure.
int MoveAbove(int fd, int above) {
  if (fd > above) return fd;
  // With `above` 5, descriptor 4 is duplicated to the lowest free number from 6 up. The original
  // is closed even when that fails, so the caller owns only the returned value, and errno still
  // tells why fcntl failed.
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, above + 1);
  int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

std::string VariableName(const std::string& entry) {
  size_t equals = entry.find('=');
  return equals == std::string::npos ? entry : entry.substr(0, equals);
}

void RemoveVariable(std::vector<std::string>& environment, const std::string& name) {
  environment.erase(std::remove_if(environment.begin(), environment.end(),
                                   [&name](const std::string& entry) {
                                     return VariableName(entry) == name;
                                   }),
                    environment.end());
}

// The caller's environment with the edits applied in order; the report
// variable is set to `report_path` when one is given, else removed.
std::vector<std::string> BuildEnvironment(const std::vector<std::string>& edits,
                                          const std::string* report_path) {
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    environment.emplace_back(*entry);
  }
  for (const std::string& edit : edits) {
    // The edit "A=1" has the name "A": every old A entry goes, and the edit is appended because
    // the sizes differ (1 and 3). A plain "A" has equal sizes, so it only removes.
    const std::string name = VariableName(edit);
    if (name.empty()) continue;  // setenv refuses an empty name
    RemoveVariable(environment, name);
    if (name.size() != edit.size()) environment.push_back(edit);
  }
  // Runs after the edits, so neither the caller's environment nor an edit can pass on a report
  // path of its own.
  RemoveVariable(environment, kReportVariable);
  if (report_path != nullptr) environment.push_back(std::string(kReportVariable) + "=" + *report_path);
  return environment;
}

// The pointers lead into the strings themselves, so the vector must outlive the array and stay
// unchanged until execve, which needs the closing null as end mark.
std::vector<char*> PointerArray(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(&s[0]);
  pointers.push_back(nullptr);
  return pointers;
}

// Closes every descriptor from `from` up, except those in `keep` (ascending).
// Async-signal-safe.
void CloseDescriptorsFrom(int from, const int* keep, size_t keep_count, long open_max) {
  auto close_span = [open_max](int low, int high) {  // inclusive; high may be INT_MAX
    if (low > high) return;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(low), static_cast<unsigned>(high), 0u) == 0) {
      return;
    }
#endif
    // Reached when close_range is not available or fails. The cap at open_max keeps the loop from
    // running up to INT_MAX.
    long last = std::min<long>(high, open_max - 1);
    for (long fd = low; fd <= last; ++fd) close(static_cast<int>(fd));
  };
  int low = from;
  // Closes the gaps between kept descriptors. With `from` 3 and keep {1, 5}, 1 is skipped, 3 to 4
  // are closed, `low` becomes 6, and the last call closes 6 and up. In an unsorted list a kept
  // descriptor could fall inside a closed span.
  for (size_t i = 0; i < keep_count; ++i) {
    if (keep[i] < low) continue;
    close_span(low, keep[i] - 1);
    low = keep[i] + 1;
  }
  close_span(low, INT_MAX);
}

}  // namespace

// ---- ChildPipe ----

bool ChildPipe::Open(int above) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  read_end_ = MoveAbove(ends[0], above);
  write_end_ = MoveAbove(ends[1], above);
  if (read_end_ < 0 || write_end_ < 0) {
    CloseEnd(read_end_);
    CloseEnd(write_end_);
    return false;
  }
  if (out_slot_ != nullptr) *out_slot_ = parent_end();
  return true;
}

void ChildPipe::CloseEnd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void ChildPipe::CloseForState() {
  switch (state_) {
    case kNotForked:
      if (out_slot_ != nullptr) *out_slot_ = -1;
      CloseEnd(read_end_);
      CloseEnd(write_end_);
      break;
    case kInParent:
      // The parent must give up its copy of the child's end: while it holds a write end, reading
      // the pipe never reaches end of file. Its own end stays open for whoever uses the out slot.
      // CloseEnd leaves -1 behind, so the destructor's repeated call does nothing.
      CloseEnd(child_writes_ ? write_end_ : read_end_);
      break;
    case kInChild:
      CloseEnd(child_writes_ ? read_end_ : write_end_);
      break;
  }
}

bool ChildPipe::AttachInChild() const {
  int end = child_end();
  if (end < 0) return false;
  while (dup2(end, child_fd_) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// ---- ChildProcess ----

ChildProcess::~ChildProcess() {
  // Waiting comes before the unlink, so the child can still open the report file by its path while
  // it runs.
  if (wait_when_destroyed && pid_ != -1) Wait();
  if (report_fd_ >= 0) {
    unlink(report_path_.c_str());
    close(report_fd_);
  }
}

// Builds the pipe in place because ChildPipe cannot be copied. `out_slot` must stay valid until
// Start succeeds or this object is destroyed, since an unforked pipe writes -1 to it on closing.
void ChildProcess::AddPipe(int child_fd, int* out_slot, bool child_writes) {
  pipes_.emplace(std::piecewise_construct, std::forward_as_tuple(child_fd),
                 std::forward_as_tuple(child_fd, out_slot, child_writes));
}

void ChildProcess::CloseAllPipes() {
  for (auto& entry : pipes_) {
    entry.second.SetState(ChildPipe::kNotForked);
    entry.second.CloseForState();
  }
}

pid_t ChildProcess::Start() {
  if (pid_ != -1) return pid_;
  if (command.empty() == arguments.empty()) return -1;

  // The descriptor plan: pipe targets in ascending order; every descriptor the
  // parent opens for the child lies above all of them and above 2.
  std::vector<int> targets;
  for (const auto& entry : pipes_) {
    if (entry.first < 0) {
      CloseAllPipes();
      return -1;
    }
    targets.push_back(entry.first);
  }
  // The map is ordered, so back() is the highest target. Pipes on 1 and 5 give 5, and the parent's
  // new pipe ends start at 6; without pipes they start at 3.
  const int above = std::max(2, targets.empty() ? 2 : targets.back());
  for (auto& entry : pipes_) {
    if (!entry.second.Open(above)) {
      CloseAllPipes();
      return -1;
    }
  }

  if (create_report_file && report_fd_ < 0) {
    std::string name = kReportTemplate;
    report_fd_ = mkostemp(&name[0], O_CLOEXEC);
    if (report_fd_ >= 0) report_path_ = name;
  }

  int null_fd = -1;
  bool null_for[3] = {false, false, false};
  if (!keep_standard_descriptors) {
    for (int fd = 0; fd < 3; ++fd) null_for[fd] = pipes_.count(fd) == 0;
    if (null_for[0] || null_for[1] || null_for[2]) {
      null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null_fd >= 0) null_fd = MoveAbove(null_fd, above);
      // Without /dev/null the child cannot be set up: it ends with 127 below.
    }
  }

  // Program, arguments and environment.
  std::vector<std::string> argv_strings;
  std::string program;
  if (!command.empty()) {
    program = kShell;
    argv_strings = {kShell, "-c", command};
  } else {
    argv_strings = arguments;
    program = arguments[0].find('/') != std::string::npos ? arguments[0] : FindInPath(arguments[0]);
  }
  std::vector<std::string> environment =
      BuildEnvironment(environment_edits, report_fd_ >= 0 ? &report_path_ : nullptr);
  std::vector<char*> argv = PointerArray(argv_strings);
  std::vector<char*> envp = PointerArray(environment);
  std::vector<std::pair<int, int>> attach;  // (child's end, target)
  for (const auto& entry : pipes_) attach.emplace_back(entry.second.child_end(), entry.first);
  const char* directory = working_directory.empty() ? nullptr : working_directory.c_str();
  // An empty program does not make Start fail: the child is still forked and ends with 127, the
  // same result as a failed execve.
  const bool missing_program = program.empty();
  const bool need_null = null_for[0] || null_for[1] || null_for[2];
  const long open_max = std::max(sysconf(_SC_OPEN_MAX), 1024L);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  struct sigaction default_action;
  std::memset(&default_action, 0, sizeof(default_action));
  default_action.sa_handler = SIG_DFL;

  pid_t pid = fork();
  if (pid < 0) {
    if (null_fd >= 0) close(null_fd);
    CloseAllPipes();
    return -1;
  }
  if (pid == 0) {
    // The child: system calls only, no allocation, no locks.
    sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
    // Blocked and ignored signals both survive execve, so without these two calls the program
    // would inherit the caller's mask and perhaps an ignored SIGPIPE.
    sigaction(SIGPIPE, &default_action, nullptr);
    if (directory != nullptr && chdir(directory) != 0) _exit(127);
    // dup2 leaves close-on-exec off on the copy, so the target survives execve although its source
    // would not. Sources lie above every target, so no pass overwrites one still needed.
    for (const auto& pair : attach) {
      if (pair.first < 0) _exit(127);
      while (dup2(pair.first, pair.second) < 0) {
        if (errno != EINTR) _exit(127);
      }
    }
    if (need_null) {
      if (null_fd < 0) _exit(127);
      for (int fd = 0; fd < 3; ++fd) {
        if (null_for[fd] && dup2(null_fd, fd) < 0) _exit(127);
      }
    }
    CloseDescriptorsFrom(3, targets.data(), targets.size(), open_max);
    if (missing_program) _exit(127);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }

  pid_ = pid;
  if (null_fd >= 0) close(null_fd);
  for (auto& entry : pipes_) {
    entry.second.SetState(ChildPipe::kInParent);
    entry.second.CloseForState();
  }
  return pid_;
}

int ChildProcess::Wait() {
  int status = WaitForChild(pid_);
  // Keeps the destructor from waiting again on a number the system may have reused, and lets Start
  // launch a new child.
  pid_ = -1;
  return status;
}

// ---- Free functions ----

namespace {

pid_t Spawn(ChildProcess& child, bool remove_library_path, int* input_fd, int* output_fd,
            const char* const* environment) {
  // The record is destroyed when the calling spawn function returns, while the child goes on
  // running; waiting is left to the holder of the pid.
  child.wait_when_destroyed = false;
  if (remove_library_path) child.environment_edits.emplace_back("LD_LIBRARY_PATH");
  for (const char* const* edit = environment; edit != nullptr && *edit != nullptr; ++edit) {
    child.environment_edits.emplace_back(*edit);
  }
  child.create_report_file = false;
  child.keep_standard_descriptors = false;
  if (input_fd != nullptr && output_fd != nullptr && *input_fd == *output_fd) return -1;
  // The slot is read here as the child's descriptor number and overwritten in Start: a slot
  // holding 0 may come back as 7, the parent's write end.
  if (input_fd != nullptr) child.AddPipe(*input_fd, input_fd, false);
  if (output_fd != nullptr) child.AddPipe(*output_fd, output_fd, true);
  return child.Start();
}

}  // namespace

pid_t SpawnShellCommand(const char* command, bool remove_library_path, int* input_fd,
                        int* output_fd, const char* const* environment) {
  if (command == nullptr || *command == 0) return -1;
  ChildProcess child;
  child.command = command;
  return Spawn(child, remove_library_path, input_fd, output_fd, environment);
}

pid_t SpawnCommand(const std::vector<std::string>& argv, bool remove_library_path, int* input_fd,
                   int* output_fd, const char* const* environment) {
  if (argv.empty() || argv[0].empty()) return -1;
  ChildProcess child;
  child.arguments = argv;
  return Spawn(child, remove_library_path, input_fd, output_fd, environment);
}

int WaitForChild(pid_t pid) {
  // waitpid takes -1 as any child and 0 as any in the caller's process group, so passing these on
  // could reap a child that other code waits for.
  if (pid <= 0) return -1;
  int status = 0;
  pid_t result;
  do {
    result = waitpid(pid, &status, 0);
  } while (result < 0 && errno == EINTR);
  if (result != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int RunShellCommand(const char* command, bool remove_library_path, int* input_fd, int* output_fd,
                    const char* const* environment) {
  return WaitForChild(SpawnShellCommand(command, remove_library_path, input_fd, output_fd, environment));
}

int RunCommand(const std::vector<std::string>& argv, bool remove_library_path, int* input_fd,
               int* output_fd, const char* const* environment) {
  return WaitForChild(SpawnCommand(argv, remove_library_path, input_fd, output_fd, environment));
}

}  // namespace Common
