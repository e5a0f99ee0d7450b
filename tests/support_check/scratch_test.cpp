// The test helpers themselves: tool runs and loop devices.
#include "support/scratch.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace orvik_test;

TEST(TestSupport, RunPassesArgumentsLiterally) {
  ToolResult r = RunTool({"printf", "%s|", "a;touch x", "with space"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "a;touch x|with space|");
  EXPECT_EQ(RunTool({"cat"}, "input").out, "input");
}

TEST(TestSupport, LoopDeviceAttachesAndDetaches) {
  ScratchDir dir;
  MakeRandomImage(dir.Join("disk.img"), 1 << 20, 7);
  std::string path;
  {
    LoopDevice loop(dir.Join("disk.img"));
    ASSERT_TRUE(loop.ok());
    path = loop.path();
    EXPECT_EQ(ReadBytes(path, 4096, 64), ReadBytes(dir.Join("disk.img"), 4096, 64));
  }
  // The kernel defers a detach while another process (a concurrent losetup
  // scanning the devices, for one) holds the device open: allow it a moment.
  bool still_bound = true;
  for (int i = 0; i < 100 && still_bound; ++i) {
    ToolResult status = RunTool({"losetup", path});
    still_bound = status.status == 0 && status.out.find(dir.path()) != std::string::npos;
    if (still_bound) usleep(50000);
  }
  EXPECT_FALSE(still_bound);
}
