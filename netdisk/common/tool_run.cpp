// Tool runs of the network disks: argument vectors, a minimal environment, both output streams read in order.
#include "netdisk/common/tool_run.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/common/child_process.h"

extern char** environ;

namespace Netdisk {

namespace {

// True when the child has ended (it stays a zombie for the wait).
bool ChildEnded(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid == pid;
}

}  // namespace

std::vector<std::string> ToolEnvironment() {
  return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
}

bool CommandLineFits(const std::vector<std::string>& argv) {
  size_t length = 0;
  for (const std::string& a : argv) {
    length += a.size() + (length == 0 ? 0 : 1);
    if (length > kMaxCommandLine) return false;
  }
  return true;
}

ToolRun RunTool(const std::vector<std::string>& argv, unsigned timeout_ms) {
  ToolRun run;
  if (!CommandLineFits(argv)) {
    run.refused = true;
    return run;
  }
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return run;
  Common::ChildProcess child;
  child.arguments = argv;
  child.wait_when_destroyed = false;
  // Drop every variable of ours, then give the tool its own few.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    child.environment_edits.emplace_back(equals == nullptr ? std::string(*entry)
                                                           : std::string(*entry, equals - *entry));
  }
  for (const std::string& e : ToolEnvironment()) child.environment_edits.push_back(e);
  child.working_directory = "/";
  int out_fd = -1, err_fd = -1;
  child.AddPipe(1, &out_fd, true);
  child.AddPipe(2, &err_fd, true);
  const pid_t pid = child.Start();
  if (pid < 0) return run;

  const uint64_t deadline = MonotonicMs() + timeout_ms;
  bool killed = false;
  char buffer[1024];
  // Each stream is kept apart and the two are joined at the end, standard
  // output first: read in pieces as they come, they would otherwise cut
  // each other's lines (a long target name with an error in its middle).
  std::string streams[2];
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    const uint64_t now = MonotonicMs();
    if (now >= deadline) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    const uint64_t left = deadline - now;
    const int ready = poll(fds, 2, left > 200 ? 200 : static_cast<int>(left));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      // A daemon the tool started may hold the pipes open: once the tool
      // itself has ended and nothing more is waiting, stop reading.
      if (ready == 0 && ChildEnded(pid)) break;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_fd : err_fd;
      if (fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fd);
        fd = -1;
        continue;
      }
      const size_t room = kMaxToolOutput - streams[i].size();
      streams[i].append(buffer, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
    }
  }
  run.output = std::move(streams[0]);
  run.output.append(streams[1], 0, kMaxToolOutput - run.output.size());
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  const int status = child.Wait();
  run.status = killed ? -1 : status;
  return run;
}

uint64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

bool LoadKernelModules(const SystemPaths& paths, const std::vector<std::string>& modules) {
  const std::string modprobe = ResolveTool(paths, paths.modprobe);
  for (const std::string& module : modules) {
    const std::string folder = paths.Path(paths.sys) + "/module/" + module;
    struct stat st;
    if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (!modprobe.empty()) (void)RunTool({modprobe, module}, paths.tool_timeout_ms);
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  }
  return text;
}

void WipeString(std::string& text) {
  volatile char* bytes = &text[0];
  for (size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  text.clear();
}

}  // namespace Netdisk
