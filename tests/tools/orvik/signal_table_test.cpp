// SIGINT and SIGTERM at any moment of orvik image, copy and resize on every family: the run stops where it may and says truly what it left.
#include "family_volumes.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using orvik_test::Family;
using orvik_test::Md5OfFile;
using orvik_test::ScratchDir;

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Waits (at most 10 s) until process `pid` catches `signal_number`, that is
// until the driver's stop handler exists: a signal sent then reaches the
// driver whatever the start-up time of the build (sanitizers make it long).
// False when the process ended first.
bool WaitForHandler(pid_t pid, int signal_number) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) return false;
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
      if (caught & (1ull << (signal_number - 1))) return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

struct Verb {
  const char* name;
  bool in_place;  // resize: the volume itself is the destination
};

TEST(SignalTableTest, EveryFamilyAndVerbStopsWhereItMayAndSaysWhatItLeft) {
  ScratchDir dir;
  const std::string tree = orvik_test::MakeTree(dir);
  const Verb verbs[] = {{"image", false}, {"copy", false}, {"resize", true}};
  // Microseconds after the stop handler exists; -1: at once, while the
  // program may still be loading.
  const int delays_us[] = {-1, 0, 20000};
  const int signals[] = {SIGINT, SIGTERM};
  int stopped_with_a_report = 0, finished = 0;
  unsigned turn = 0;
  for (const Family& f : orvik_test::Families()) {
    const std::string pristine = dir.Join(std::string(f.name) + "-pristine.img");
    orvik_test::MakeVolume(f, pristine, tree);
    const std::string pristine_md5 = Md5OfFile(pristine);
    for (const Verb& verb : verbs) {
      for (int delay : delays_us) {
        const int signal_number = signals[turn++ % 2];
        SCOPED_TRACE(std::string(f.name) + " " + verb.name + " signal " + std::to_string(signal_number) + " " +
                     (delay < 0 ? std::string("at once") : std::to_string(delay / 1000) + " ms after the handler"));
        const std::string image = dir.Join("volume.img"), out = dir.Join("out.img");
        orvik_test::RunToolOk({"cp", "--sparse=always", pristine, image});
        unlink(out.c_str());
        if (std::string(verb.name) == "copy") orvik_test::MakeImage(out, f.sectors * 512);
        const bool out_existed = Exists(out);
        const std::string out_md5 = out_existed ? Md5OfFile(out) : "";
        std::vector<std::string> argv = {orvik_test::OrvikPath(), verb.name, image};
        if (verb.in_place)
          argv.insert(argv.end(), {"--size", std::to_string(f.shrunk)});
        else
          argv.push_back(out);
        orvik_test::Spawned run(argv, dir.Join("run.out"), dir.Join("run.err"));
        ASSERT_TRUE(run.ok());
        if (delay >= 0 && WaitForHandler(run.pid(), signal_number) && delay > 0)
          usleep(static_cast<useconds_t>(delay));
        kill(run.pid(), signal_number);
        const int status = run.Wait();
        const std::string err = orvik_test::ReadWholeFile(dir.Join("run.err"));
        const std::string judged = dir.Join("judged.img");
        if (status == 0) {
          // Done in full: the result is sound.
          ++finished;
          const std::string& result = verb.in_place ? image : out;
          const uint64_t sectors = verb.in_place ? f.shrunk : f.sectors;
          const orvik_test::ToolResult check = orvik_test::CheckWithPeer(f, result, sectors, judged);
          EXPECT_EQ(check.status, 0) << err << check.out << check.err;
          if (!err.empty()) {
            EXPECT_NE(err.find("is complete"), std::string::npos) << err;
          }
          if (!verb.in_place) {
            EXPECT_EQ(Md5OfFile(image), pristine_md5);
          }
          continue;
        }
        ASSERT_EQ(status, 128 + signal_number) << err;
        if (!verb.in_place) {
          EXPECT_EQ(Md5OfFile(image), pristine_md5);
        }
        if (err.empty()) {
          // Killed before the program's first instruction (while it was
          // being loaded): nothing can have been touched.
          EXPECT_EQ(Md5OfFile(image), pristine_md5);
          EXPECT_EQ(Exists(out), out_existed);
          if (out_existed) {
            EXPECT_EQ(Md5OfFile(out), out_md5);
          }
          continue;
        }
        ++stopped_with_a_report;
        EXPECT_NE(err.find(std::string("stopped by ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM")),
                  std::string::npos)
            << err;
        // The state said is the state found.
        if (err.find("intact at its old size") != std::string::npos) {
          EXPECT_TRUE(verb.in_place) << err;
          EXPECT_EQ(Md5OfFile(image), pristine_md5) << err;
        } else if (err.find("is not created") != std::string::npos) {
          EXPECT_FALSE(Exists(out)) << err;
        } else if (err.find("is unchanged") != std::string::npos) {
          EXPECT_TRUE(verb.in_place ? Md5OfFile(image) == pristine_md5 : Md5OfFile(out) == out_md5) << err;
        } else {
          EXPECT_NE(err.find("is incomplete"), std::string::npos) << err;
          EXPECT_FALSE(verb.in_place) << "a resize in place stops only before its first write: " << err;
        }
      }
    }
  }
  // Some runs were stopped on the way and said so.
  EXPECT_GT(stopped_with_a_report, 0);
  (void)finished;
}

}  // namespace
