// Child processes: pipes, environment edits, descriptor hygiene, and the spawn/run/wait entry points.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace Common {

// One pipe between the caller and a child, attached in the child to
// `child_fd`. The parent's end is the read end when the child writes (an output
// pipe), else the write end; the child's end is the other one.
// Used by one thread (the one that starts the child).
class ChildPipe {
 public:
  enum State { kNotForked = 0, kInParent = 1, kInChild = 2 };

  ChildPipe(int child_fd, int* out_slot, bool child_writes)
      : child_fd_(child_fd), out_slot_(out_slot), child_writes_(child_writes) {}
  ~ChildPipe() { CloseForState(); }
  ChildPipe(const ChildPipe&) = delete;
  ChildPipe& operator=(const ChildPipe&) = delete;

  // Creates the pipe, both ends close-on-exec and numbered above `above` (so
  // that attaching one pipe in the child never overwrites another's end), and
  // stores the parent's end in the out slot. False when it cannot be created.
  bool Open(int above);
  void SetState(State state) { state_ = state; }
  // Closes what the pipe's state says is not ours: state 0 both ends (the out
  // slot becomes -1), state 1 the child's end, state 2 the parent's end. Every
  // end is closed at most once.
  void CloseForState();
  // In the child: duplicates the child's end onto the child descriptor.
  // Async-signal-safe. False when dup2 fails.
  bool AttachInChild() const;

  int child_fd() const { return child_fd_; }
  int parent_end() const { return child_writes_ ? read_end_ : write_end_; }
  int child_end() const { return child_writes_ ? write_end_ : read_end_; }

 private:
  static void CloseEnd(int& fd);

  int child_fd_;
  int* out_slot_;
  bool child_writes_;
  int read_end_ = -1;
  int write_end_ = -1;
  State state_ = kNotForked;
};

// One child to be started. Exactly one of `command` (run by "/bin/sh -c") and
// `arguments` (run directly; element 0 is the program: a path with a "/" is
// used as it is, a bare name is found with FindInPath) is set when it starts.
//
// Everything the child needs (program path, argument and environment arrays,
// the descriptor plan) is built before the fork; between fork and exec the
// child only makes system calls (chdir, dup2, close_range, execve), so it may
// be started from any thread of a multithreaded process. The child keeps only
// the descriptors of its pipes and 0, 1, 2; those of 0, 1, 2 without a pipe
// read and write "/dev/null" unless `keep_standard_descriptors` is set.
// Its environment is the caller's with `environment_edits` applied in order
// ("NAME=VALUE" sets, "NAME" removes), and `VANTREL_ERROR_REPORT_FILE` set to
// the report file when one was created, else removed.
// Used by one thread.
class ChildProcess {
 public:
  ChildProcess() = default;
  // Waits for a started child when `wait_when_destroyed` is set, removes the
  // report file, and closes the pipe ends the parent does not keep.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::string command;
  std::vector<std::string> arguments;
  std::vector<std::string> environment_edits;
  bool create_report_file = false;
  bool keep_standard_descriptors = false;
  bool wait_when_destroyed = true;
  std::string working_directory;  // empty: stay in the caller's directory

  // Adds a pipe on `child_fd`; its parent's end goes to `*out_slot` at Start.
  // An existing pipe on that descriptor stays as it was.
  void AddPipe(int child_fd, int* out_slot, bool child_writes);

  // Starts the child and returns its pid, or -1 when it cannot be started
  // (both or neither of command and arguments set, a pipe or the fork fails;
  // every pipe is then closed and every out slot set to -1). A started record
  // returns its pid again and starts nothing. A child that fails before its
  // program runs (working directory, descriptors, program not found, exec)
  // ends with status 127.
  pid_t Start();

  // Waits for the started child and returns its exit status (see WaitForChild);
  // the record then counts as not started.
  int Wait();

  pid_t pid() const { return pid_; }
  const std::string& report_path() const { return report_path_; }

 private:
  void CloseAllPipes();

  std::map<int, ChildPipe> pipes_;
  pid_t pid_ = -1;
  int report_fd_ = -1;
  std::string report_path_;
};

// Starts `command` through "/bin/sh -c" without waiting for it. Only for fixed
// command texts that hold no outside input (device names, paths, tool paths and
// names from tool output go through SpawnCommand instead).
//  - `remove_library_path`: the child's environment loses LD_LIBRARY_PATH.
//  - `input_fd`, when given, holds on entry the child descriptor that becomes a
//    pipe the child reads, and on return the parent's (write) end or -1.
//  - `output_fd`, likewise, for a pipe the child writes; on return the
//    parent's (read) end.
//  - `environment`: further edits ("NAME=VALUE" or "NAME"), null-terminated,
//    applied after the LD_LIBRARY_PATH removal; may be null.
// Both slots naming the same descriptor starts nothing. The child never
// receives VANTREL_ERROR_REPORT_FILE. Returns the pid (the caller waits for it
// with WaitForChild and closes the ends), or -1.
pid_t SpawnShellCommand(const char* command, bool remove_library_path, int* input_fd,
                        int* output_fd, const char* const* environment);

// The same with an argument vector: argv[0] is the program (a path, or a bare
// name found with FindInPath), every element reaches it as one literal
// argument, and no shell is involved.
pid_t SpawnCommand(const std::vector<std::string>& argv, bool remove_library_path, int* input_fd,
                   int* output_fd, const char* const* environment);

// Waits for the child, retrying while interrupted; its exit status (0-255)
// when it ended normally, else -1 (killed by a signal, not a child of ours, or
// a pid that is not positive).
int WaitForChild(pid_t pid);

// SpawnShellCommand or SpawnCommand, then WaitForChild: the exit status, or -1
// when the child cannot be started or does not end normally.
int RunShellCommand(const char* command, bool remove_library_path, int* input_fd, int* output_fd,
                    const char* const* environment);
int RunCommand(const std::vector<std::string>& argv, bool remove_library_path, int* input_fd,
               int* output_fd, const char* const* environment);

}  // namespace Common
