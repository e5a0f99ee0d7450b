// The orvik driver interrupted by SIGINT and SIGTERM during long copies, and copies and images between loop devices and their backing files.
#include "orvik_runner.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using orvik_test::Md5OfFile;
using orvik_test::OrvikPath;
using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

constexpr uint64_t kBig = 256ull << 20;

// True once the first MiB of `path` holds anything but zeros: the copy runs.
bool HasData(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<uint8_t> head(1 << 20);
  const ssize_t n = pread(fd, head.data(), head.size(), 0);
  close(fd);
  for (ssize_t i = 0; i < n; ++i)
    if (head[i] != 0) return true;
  return false;
}

// A copy reference: `count` sectors of `from` at `read_at` written over a copy at `write_at`, as dd does it.
std::string DdReference(const ScratchDir& dir, const std::string& from, uint64_t read_at, uint64_t write_at,
                        uint64_t count) {
  const std::string ref = dir.Join("reference.img");
  RunToolOk({"cp", "--sparse=always", from, ref});
  RunToolOk({"dd", "if=" + from, "of=" + ref, "bs=512", "skip=" + std::to_string(read_at),
             "seek=" + std::to_string(write_at), "count=" + std::to_string(count), "conv=notrunc", "status=none"});
  return ref;
}

// Runs `args` and sends `signal_number` once `started` says the work has begun.
// The exit status; -2 when the run ended before the signal could be sent.
template <class Started>
int RunAndSignal(const ScratchDir& dir, const std::vector<std::string>& args, int signal_number, Started started,
                 std::string& err) {
  std::vector<std::string> argv{OrvikPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  orvik_test::Spawned run(argv, dir.Join("out.txt"), dir.Join("err.txt"));
  if (!run.ok()) return -1;
  bool sent = false;
  for (int i = 0; i < 20000 && run.Running(); ++i) {
    if (started()) {
      kill(run.pid(), signal_number);
      sent = true;
      break;
    }
    usleep(500);
  }
  const int status = run.Wait();
  err = orvik_test::ReadWholeFile(dir.Join("err.txt"));
  return sent ? status : -2;
}

TEST(OrvikInterruptTest, SignalsStopACopyWithAReportAndTheirOwnStatus) {
  ScratchDir dir;
  const std::string src = dir.Join("src.img"), dst = dir.Join("dst.img");
  orvik_test::MakeRandomImage(src, kBig, 77);
  const std::string sum = Md5OfFile(src);
  const struct {
    int signal_number;
    const char* name;
  } cases[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int status = -2;
    std::string err;
    // A loaded machine may finish the copy before the signal lands: try again.
    for (int attempt = 0; attempt < 3 && status == -2; ++attempt) {
      orvik_test::MakeImage(dst, kBig);
      status = RunAndSignal(dir, {"copy", src, dst}, c.signal_number, [&] { return HasData(dst); }, err);
      if (status == 0) status = -2;
    }
    ASSERT_NE(status, -2) << "every copy finished before the signal";
    EXPECT_EQ(status, 128 + c.signal_number) << err;
    EXPECT_NE(err.find(std::string("stopped by ") + c.name), std::string::npos) << err;
    EXPECT_NE(err.find("the destination " + dst + " is incomplete"), std::string::npos) << err;
    EXPECT_EQ(Md5OfFile(src), sum);
  }
}

TEST(OrvikInterruptTest, AnOverlappingMoveFinishesDespiteSIGINT) {
  ScratchDir dir;
  const std::string disk = dir.Join("move.img");
  orvik_test::MakeRandomImage(disk, kBig, 78);
  const uint64_t sectors = kBig / 512 - 4096;
  const std::string ref = DdReference(dir, disk, 0, 2048, sectors);
  // The move runs backwards from the end: it has begun once the last MiB of
  // the destination area changed.
  const uint64_t tail = (2048 + sectors) * 512 - (1 << 20);
  const std::vector<uint8_t> before = orvik_test::ReadBytes(disk, tail, 1 << 20);
  const auto started = [&] {
    const int fd = open(disk.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<uint8_t> now(1 << 20);
    const bool read = fd >= 0 && pread(fd, now.data(), now.size(), static_cast<off_t>(tail)) == ssize_t(now.size());
    if (fd >= 0) close(fd);
    return read && now != before;
  };
  std::string err;
  const int status = RunAndSignal(dir, {"copy", disk, disk, "--size", std::to_string(sectors), "--to", "2048"},
                                  SIGINT, started, err);
  if (status == -2) GTEST_SKIP() << "the move finished before the signal";
  EXPECT_EQ(status, 0) << err;
  EXPECT_NE(err.find("finishing: stopping now would lose data"), std::string::npos) << err;
  EXPECT_EQ(Md5OfFile(disk), Md5OfFile(ref));
}

// A loop device over part of a file (offset and size limit), and its backing file.
class LoopStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = dir_.Join("disk.img");
    orvik_test::MakeRandomImage(disk_, 32 << 20, 31);
    const orvik_test::ToolResult r =
        RunTool({"losetup", "--find", "--show", "--offset", "1048576", "--sizelimit", "16777216", disk_});
    ASSERT_EQ(r.status, 0) << r.err;
    loop_ = r.out.substr(0, r.out.find('\n'));
  }
  void TearDown() override {
    if (!loop_.empty()) RunTool({"losetup", "-d", loop_});
  }

  ScratchDir dir_;
  std::string disk_, loop_;
};

TEST_F(LoopStorageTest, LoopDeviceAndItsBackingFileAreOneStorage) {
  const std::string sum = Md5OfFile(disk_);
  // Refused outright: the backing file as an image or bitmap output of its loop device.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"image", loop_, disk_}, {"bitmap", loop_, "--out", disk_},
        {"image", disk_, loop_}}) {
    const orvik_test::ToolResult r = RunTool([&] {
      std::vector<std::string> argv{OrvikPath()};
      argv.insert(argv.end(), args.begin(), args.end());
      return argv;
    }());
    EXPECT_EQ(r.status, 1) << args[0] << " " << args[1];
    EXPECT_NE(r.err.find("shares storage with the source"), std::string::npos) << r.err;
    EXPECT_EQ(Md5OfFile(disk_), sum);
  }
  // A move from the loop device up into its backing file: the loop's sectors
  // 0-16383 lie at file sector 2048, and file sector 4096 overlaps them. Two
  // names of one storage are no request for a move: refused, nothing written.
  const orvik_test::ToolResult r = RunTool({OrvikPath(), "copy", loop_, disk_, "--size", "16384", "--to", "4096"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("shares storage with the source"), std::string::npos) << r.err;
  RunTool({"losetup", "-d", loop_});
  loop_.clear();
  EXPECT_EQ(Md5OfFile(disk_), sum);
}

TEST_F(LoopStorageTest, LoopPartitionOntoTheBackingFileIsRefused) {
  RunTool({"losetup", "-d", loop_});
  loop_.clear();
  RunToolOk({"sfdisk", "--quiet", disk_}, "label: dos\n2048,16384,L\n");
  orvik_test::LoopDevice::Options options;
  options.partitions = true;
  orvik_test::LoopDevice loop(disk_, options);
  ASSERT_TRUE(loop.ok());
  if (access(loop.Partition(1).c_str(), F_OK) != 0) RunTool({"partx", "-a", loop.path()});
  for (int i = 0; i < 100 && access(loop.Partition(1).c_str(), F_OK) != 0; ++i) usleep(50000);
  if (access(loop.Partition(1).c_str(), F_OK) != 0) GTEST_SKIP() << "the loop device's partition did not appear";
  const std::string sum = Md5OfFile(disk_);
  const orvik_test::ToolResult r = RunTool({OrvikPath(), "copy", loop.Partition(1), disk_, "--to", "6144"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("shares storage with the source"), std::string::npos) << r.err;
  loop.Detach();
  EXPECT_EQ(Md5OfFile(disk_), sum);
}

}  // namespace
