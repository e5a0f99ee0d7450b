// The table of open command streams and the runners that fill it.
#include "foundation/common/command_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>

#include "foundation/common/child_process.h"
#include "foundation/common/mutex.h"

namespace Common {

namespace {

// Streams handed out by OpenCommandPipe and the pid writing into each.
struct CommandPipeTable {
  Mutex mutex;
  std::map<FILE*, pid_t> children;  // guarded by mutex
};

CommandPipeTable& Table() {
  static CommandPipeTable* table = new CommandPipeTable;  // outlives exit-time users
  return *table;
}

FILE* WrapOutput(pid_t pid, int read_end) {
  if (pid < 0) return nullptr;
  fcntl(read_end, F_SETFD, FD_CLOEXEC);
  FILE* stream = fdopen(read_end, "r");
  // The read end is closed before the wait, so a child still writing gets a broken pipe instead of
  // blocking forever on a full one.
  if (stream == nullptr) {
    close(read_end);
    WaitForChild(pid);
    return nullptr;
  }
  CommandPipeTable& table = Table();
  MutexGuard lock(table.mutex);
  table.children[stream] = pid;
  return stream;
}

}  // namespace

FILE* OpenCommandPipe(const std::vector<std::string>& argv) {
  // Goes in as the child's descriptor, standard output, and comes back as the parent's read end.
  int output = 1;
  pid_t pid = SpawnCommand(argv, true, nullptr, &output, nullptr);
  return WrapOutput(pid, output);
}

FILE* OpenCommandPipe(const std::string& command_line) {
  int output = 1;
  pid_t pid = SpawnShellCommand(command_line.c_str(), true, nullptr, &output, nullptr);
  return WrapOutput(pid, output);
}

pid_t TakeCommandPipe(FILE* stream) {
  CommandPipeTable& table = Table();
  MutexGuard lock(table.mutex);
  auto entry = table.children.find(stream);
  // 0 is free to mean "not found" because only pids of started children, which are positive, are
  // stored.
  if (entry == table.children.end()) return 0;
  pid_t pid = entry->second;
  table.children.erase(entry);
  return pid;
}

int CloseCommandPipe(FILE* stream) {
  if (stream == nullptr) return -1;
  // The entry leaves the table before fclose, since another thread could be given the same FILE
  // address right after it and register its own child there. Taking it also makes this caller the
  // only one to wait.
  pid_t pid = TakeCommandPipe(stream);
  if (pid == 0) return -1;
  fclose(stream);
  return WaitForChild(pid);
}

}  // namespace Common
