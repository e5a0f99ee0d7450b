// Command streams: argument vectors, fixed shell texts, the stream table and descriptor hygiene.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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
#include "foundation/common/command_pipe.h"
#include "support/scratch.h"

namespace {

std::string ReadStream(FILE* stream) {
  std::string text;
  char buffer[1024];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), stream)) > 0) text.append(buffer, n);
  return text;
}

TEST(CommandPipe, ReadsOutputAndReturnsTheStatus) {
  FILE* stream = Common::OpenCommandPipe(std::string("echo one; echo two; exit 4"));
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadStream(stream), "one\ntwo\n");
  EXPECT_EQ(Common::CloseCommandPipe(stream), 4);

  stream = Common::OpenCommandPipe(std::vector<std::string>{"printf", "%s|", "a b", "c"});
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadStream(stream), "a b|c|");
  EXPECT_EQ(Common::CloseCommandPipe(stream), 0);

  stream = Common::OpenCommandPipe(std::vector<std::string>{"no-such-tool-for-orvik-tests"});
  ASSERT_NE(stream, nullptr);  // started; the child reports the missing program
  EXPECT_EQ(ReadStream(stream), "");
  EXPECT_EQ(Common::CloseCommandPipe(stream), 127);
  EXPECT_EQ(Common::OpenCommandPipe(std::vector<std::string>{}), nullptr);
}

TEST(CommandPipe, ForeignStreamIsLeftAlone) {
  FILE* foreign = tmpfile();
  ASSERT_NE(foreign, nullptr);
  EXPECT_EQ(Common::CloseCommandPipe(foreign), -1);
  EXPECT_EQ(Common::TakeCommandPipe(foreign), 0);
  EXPECT_EQ(fputs("still open", foreign), 1);  // not closed by the refusal
  fclose(foreign);
  EXPECT_EQ(Common::CloseCommandPipe(nullptr), -1);
}

TEST(CommandPipe, ToolPathAndDeviceNameAreSingleLiteralArguments) {
  orvik_test::ScratchDir scratch;
  const std::string tool = scratch.Join("a;touch x");
  {
    std::ofstream script(tool);
    script << "#!/bin/sh\nprintf '[%s]' \"$@\"\n";
  }
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  const std::string device = scratch.Join("disk with spaces;touch y");
  FILE* stream = Common::OpenCommandPipe(std::vector<std::string>{tool, device});
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadStream(stream), "[" + device + "]");
  EXPECT_EQ(Common::CloseCommandPipe(stream), 0);
  for (const char* name : {"x", "y"}) {
    EXPECT_NE(access(scratch.Join(name).c_str(), F_OK), 0) << name;
    EXPECT_NE(access(name, F_OK), 0) << name;
  }
}

TEST(CommandPipe, ChildOfTheRunnerSeesOnlyStandardDescriptorsAndNoLibraryPath) {
  setenv("LD_LIBRARY_PATH", "/orvik/test/lib", 1);
  std::vector<int> extra;
  int base = open("/dev/null", O_RDONLY);
  ASSERT_GE(base, 0);
  for (int i = 0; i < 50; ++i) extra.push_back(fcntl(base, F_DUPFD, 3));
  extra.push_back(base);

  FILE* env = Common::OpenCommandPipe(std::vector<std::string>{"env"});
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(ReadStream(env).find("LD_LIBRARY_PATH="), std::string::npos);
  EXPECT_EQ(Common::CloseCommandPipe(env), 0);

  FILE* stream = Common::OpenCommandPipe(std::vector<std::string>{"/bin/sleep", "30"});
  ASSERT_NE(stream, nullptr);
  pid_t pid = Common::TakeCommandPipe(stream);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(orvik_test::SettledDescriptorsOf(pid, "sleep"), (std::set<std::string>{"0", "1", "2"}));
  kill(pid, SIGKILL);
  fclose(stream);
  EXPECT_EQ(Common::WaitForChild(pid), -1);
  for (int fd : extra) close(fd);
  unsetenv("LD_LIBRARY_PATH");
}

TEST(CommandPipe, ConcurrentRunners) {
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 10; ++i) {
        const std::string word = std::to_string(t * 100 + i);
        FILE* stream = Common::OpenCommandPipe(std::vector<std::string>{"echo", word});
        if (stream == nullptr) {
          ++failures[t];
          continue;
        }
        if (ReadStream(stream) != word + "\n") ++failures[t];
        if (Common::CloseCommandPipe(stream) != 0) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace
