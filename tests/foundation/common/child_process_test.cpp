// Child processes: pipes, standard descriptors, environment, exit statuses and descriptor hygiene.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_descriptors.h"
#include "foundation/common/child_process.h"
#include "support/scratch.h"

namespace {

// Reads until end of file; an interrupted read is retried, while any other error ends the loop and
// returns the text gathered so far. On a pipe the end comes only when every write end is closed.
// The tests therefore follow one order: start the child, drain its output, close the descriptor,
// then wait for the status.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

// Runs argv with its output on a pipe and returns (status, output).
std::pair<int, std::string> Capture(const std::vector<std::string>& argv, bool remove_library_path,
                                    const char* const* environment = nullptr) {
  // On entry the value names the child's descriptor to connect; on return it holds the parent's
  // end of the pipe.
  int out = 1;
  pid_t pid = Common::SpawnCommand(argv, remove_library_path, nullptr, &out, environment);
  // -2 keeps a failed start apart from the -1 that WaitForChild gives for a killed child.
  if (pid < 0) return {-2, ""};
  // Drained before waiting, because a child that fills the pipe blocks until someone reads and
  // would never exit.
  std::string text = ReadAll(out);
  close(out);
  return {Common::WaitForChild(pid), text};
}

std::string Link(const std::string& path) {
  // readlink writes no terminating zero, so the string is built from the returned length.
  char target[512];
  ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
  return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

TEST(ChildProcess, OutputPipeCarriesStdoutAndTheOtherStandardDescriptorsAreNull) {
  int out = 1;
  // cat ends at once because descriptor 0 is /dev/null, and "hidden" vanishes into descriptor 2.
  // The final readlink inherits both from the shell and prints what they point to.
  pid_t pid = Common::SpawnShellCommand(
      "echo hello; echo hidden >&2; cat; readlink /proc/self/fd/0 /proc/self/fd/2", true, nullptr,
      &out, nullptr);
  ASSERT_GT(pid, 0);
  ASSERT_GT(out, 2);
  EXPECT_EQ(ReadAll(out), "hello\n/dev/null\n/dev/null\n");
  close(out);
  EXPECT_EQ(Common::WaitForChild(pid), 0);
}

TEST(ChildProcess, InputPipeFeedsTheChild) {
  int in = 0, out = 1;
  pid_t pid = Common::SpawnShellCommand("tr a-z A-Z", true, &in, &out, nullptr);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(write(in, "abc\n", 4), 4);
  // tr sees the end of its input only when this end is closed; without it the read below would
  // wait forever.
  close(in);
  EXPECT_EQ(ReadAll(out), "ABC\n");
  close(out);
  EXPECT_EQ(Common::WaitForChild(pid), 0);
}

TEST(ChildProcess, SameDescriptorForBothPipesStartsNothing) {
  // Both values name the child's descriptor 1, which cannot serve two pipes.
  int in = 1, out = 1;
  EXPECT_EQ(Common::SpawnShellCommand("true", true, &in, &out, nullptr), -1);
  EXPECT_EQ(Common::RunShellCommand("true", true, &in, &out, nullptr), -1);
  int status = 0;
  // With WNOHANG a running child would give 0; -1 with ECHILD means this process has no child at
  // all, running or unreaped.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);  // no child exists
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, ExitStatuses) {
  struct Case {
    const char* command;
    int status;
  };
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"no-such-command-for-orvik-tests", 127},  // the shell's own status
      {"kill -9 $$", -1},                        // killed by a signal
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Common::RunShellCommand(c.command, true, nullptr, nullptr, nullptr), c.status)
        << c.command;
  }
  // A program that cannot be executed gives the same 127 as the shell's unknown command, so the
  // status alone does not tell the two apart.
  EXPECT_EQ(Common::RunCommand({"/nonexistent/orvik-tool"}, true, nullptr, nullptr, nullptr), 127);
  EXPECT_EQ(Common::RunCommand({"no-such-tool-for-orvik-tests"}, true, nullptr, nullptr, nullptr),
            127);
  EXPECT_EQ(Common::RunCommand({"false"}, true, nullptr, nullptr, nullptr), 1);
  // waitpid would take -1 as any child and 0 as any child in the process group, so neither may
  // pass as a real process id.
  EXPECT_EQ(Common::WaitForChild(-1), -1);
  EXPECT_EQ(Common::WaitForChild(0), -1);
  EXPECT_EQ(Common::SpawnCommand({}, true, nullptr, nullptr, nullptr), -1);
}

TEST(ChildProcess, EnvironmentLosesLibraryPathAndReportFile) {
  // Set in the test's own environment, since the child's is derived from it.
  setenv("LD_LIBRARY_PATH", "/orvik/test/lib", 1);
  setenv("VANTREL_ERROR_REPORT_FILE", "/tmp/orvik-stale-report", 1);
  setenv("ORVIK_TEST_KEEP", "kept", 1);

  auto removed = Capture({"/usr/bin/env"}, true);
  ASSERT_EQ(removed.first, 0);
  EXPECT_EQ(removed.second.find("LD_LIBRARY_PATH="), std::string::npos);
  EXPECT_EQ(removed.second.find("VANTREL_ERROR_REPORT_FILE="), std::string::npos);
  EXPECT_NE(removed.second.find("ORVIK_TEST_KEEP=kept\n"), std::string::npos);

  // Passing false keeps the library path, but the report file variable is dropped either way.
  auto kept = Capture({"/usr/bin/env"}, false);
  EXPECT_NE(kept.second.find("LD_LIBRARY_PATH=/orvik/test/lib\n"), std::string::npos);
  EXPECT_EQ(kept.second.find("VANTREL_ERROR_REPORT_FILE="), std::string::npos);

  // "NAME=value" sets a variable, a bare "NAME" removes it, and a null pointer ends the list. For
  // a repeated name the later edit wins, so the child sees 2 and not 1.
  const char* edits[] = {"ORVIK_TEST_ADDED=1", "ORVIK_TEST_KEEP", "ORVIK_TEST_ADDED=2", nullptr};
  auto edited = Capture({"/usr/bin/env"}, true, edits);
  EXPECT_NE(edited.second.find("ORVIK_TEST_ADDED=2\n"), std::string::npos);
  EXPECT_EQ(edited.second.find("ORVIK_TEST_ADDED=1"), std::string::npos);
  EXPECT_EQ(edited.second.find("ORVIK_TEST_KEEP="), std::string::npos);

  // The parent's environment is unchanged.
  EXPECT_STREQ(getenv("LD_LIBRARY_PATH"), "/orvik/test/lib");
  EXPECT_STREQ(getenv("ORVIK_TEST_KEEP"), "kept");
  // Later tests in this process start children from the same environment, so the variables must
  // not linger.
  unsetenv("LD_LIBRARY_PATH");
  unsetenv("VANTREL_ERROR_REPORT_FILE");
  unsetenv("ORVIK_TEST_KEEP");
}

TEST(ChildProcess, ArgumentsReachTheProgramLiterally) {
  orvik_test::ScratchDir scratch;
  // The tool's own path contains a semicolon and a space; a shell given it unquoted would split it
  // and run touch.
  const std::string tool = scratch.Join("a;touch x");
  {
    // The inner scope closes the stream, so the script is completely written before it is run.
    std::ofstream script(tool);
    // Prints the argument count, then each argument on its own line. The empty last argument must
    // still be counted, hence 3 and a blank final line.
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\"\n";
  }
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  const std::string device = "/dev/disk with spaces";
  const std::string hostile = "$(touch y); touch z";
  auto result = Capture({tool, device, hostile, ""}, true);
  EXPECT_EQ(result.first, 0);
  EXPECT_EQ(result.second, "3\n" + device + "\n" + hostile + "\n\n");
  for (const char* name : {"x", "y", "z"}) {
    // Both folders are checked, because a relative touch would create its file in the child's
    // working directory.
    EXPECT_NE(access(scratch.Join(name).c_str(), F_OK), 0) << name;
    EXPECT_NE(access(name, F_OK), 0) << name;
  }
}

TEST(ChildProcess, StartOnceWorkingDirectoryAndHighDescriptors) {
  orvik_test::ScratchDir scratch;
  int five = -1;
  {
    Common::ChildProcess child;
    child.command = "pwd; echo on-five >&5";
    child.working_directory = scratch.path();
    int out = 1;
    child.AddPipe(1, &out, true);
    // The number 5 is the descriptor inside the child; the parent's end comes back in the variable
    // under whatever number is free.
    child.AddPipe(5, &five, true);
    child.AddPipe(5, nullptr, false);  // the first pipe on 5 stays
    pid_t pid = child.Start();
    ASSERT_GT(pid, 0);
    // A second Start returns the first process id instead of running the command again.
    EXPECT_EQ(child.Start(), pid);
    EXPECT_EQ(ReadAll(out), scratch.path() + "\n");
    close(out);
    EXPECT_EQ(ReadAll(five), "on-five\n");
    close(five);
    EXPECT_EQ(child.Wait(), 0);
  }
  Common::ChildProcess lost;
  lost.command = "true";
  lost.working_directory = scratch.Join("missing");
  // Start still succeeds with a missing working directory; the failure shows only as exit status
  // 127 from Wait.
  ASSERT_GT(lost.Start(), 0);
  EXPECT_EQ(lost.Wait(), 127);

  Common::ChildProcess both;
  // Exactly one of command and arguments must be set: both together, or neither as below, make
  // Start return -1.
  both.command = "true";
  both.arguments = {"/bin/true"};
  EXPECT_EQ(both.Start(), -1);
  Common::ChildProcess neither;
  EXPECT_EQ(neither.Start(), -1);
}

TEST(ChildProcess, ReportFileIsHandedOverAndRemoved) {
  // Declared outside the block so the path can still be checked after the object is gone.
  std::string path;
  {
    Common::ChildProcess child;
    // No newline is printed, so the captured text is exactly the path.
    child.command = "printf %s \"$VANTREL_ERROR_REPORT_FILE\"";
    child.create_report_file = true;
    int out = 1;
    child.AddPipe(1, &out, true);
    ASSERT_GT(child.Start(), 0);
    path = ReadAll(out);
    close(out);
    EXPECT_EQ(child.report_path(), path);
    EXPECT_EQ(path.rfind("/tmp/.vantrel_report.", 0), 0u) << path;
    // The file stays as long as the ChildProcess object lives, even once the child has closed its
    // output; leaving the block removes it.
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
  }
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// Opens `count` descriptors that would be inherited (no close-on-exec).
std::vector<int> OpenInheritable(int count) {
  std::vector<int> fds;
  int base = open("/dev/null", O_RDONLY);
  // F_DUPFD picks the lowest free number from 3 up and clears close-on-exec on the copy, so a
  // plain exec would pass it on.
  for (int i = 0; i < count; ++i) fds.push_back(fcntl(base, F_DUPFD, 3));
  fds.push_back(base);
  return fds;
}

TEST(ChildProcess, ChildSeesOnlyItsStandardDescriptors) {
  std::vector<int> extra = OpenInheritable(50);
  // The original descriptor is stored last, so this checks that the open itself worked.
  ASSERT_GE(extra.back(), 0);
  int out = 1;
  // A long sleep keeps the process alive while its descriptor table is read from /proc.
  pid_t pid = Common::SpawnCommand({"/bin/sleep", "30"}, true, nullptr, &out, nullptr);
  ASSERT_GT(pid, 0);
  const std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(orvik_test::SettledDescriptorsOf(pid, "sleep"), (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(Link(proc + "/fd/0"), "/dev/null");
  EXPECT_EQ(Link(proc + "/fd/2"), "/dev/null");
  // rfind with position 0 is a prefix test; the rest of a pipe's link text varies.
  EXPECT_EQ(Link(proc + "/fd/1").rfind("pipe:", 0), 0u);
  // Ends the sleep without the 30-second wait; death by a signal is reported as -1.
  kill(pid, SIGKILL);
  EXPECT_EQ(Common::WaitForChild(pid), -1);
  close(out);
  for (int fd : extra) close(fd);
}

}  // namespace
