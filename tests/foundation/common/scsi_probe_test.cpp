// SCSI answers decoded from recorded bytes, and pass-through refused on virtual block devices.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <scsi/scsi.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/common/safe_ioctl.h"
#include "foundation/common/scsi_probe.h"
#include "support/scratch.h"

namespace {

TEST(ScsiAnswers, SenseData) {
  struct Case {
    const char* label;
    std::vector<unsigned char> sense;
    bool no_error;
  };
  const Case cases[] = {
      {"fixed, no sense", {0x70, 0x00, 0x00, 0, 0, 0, 0, 0x0A}, true},
      {"fixed with valid bit, no sense", {0xF0, 0x00, 0x00}, true},
      {"fixed, illegal request", {0x70, 0x00, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x20}, false},
      {"deferred fixed, medium error", {0x71, 0x00, 0x03}, false},
      {"descriptor, no sense", {0x72, 0x00, 0x00, 0x00}, true},
      {"descriptor, not ready", {0x72, 0x02, 0x3A, 0x00}, false},
      {"descriptor key ignores byte 2", {0x73, 0x00, 0x05}, true},
      {"not sense data", {0x00, 0x00, 0x00}, false},
      {"too short", {0x70, 0x00}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScsiSenseReportsNoError(c.sense.data(), c.sense.size()), c.no_error) << c.label;
  }
  EXPECT_FALSE(ScsiSenseReportsNoError(nullptr, 32));
}

TEST(ScsiAnswers, RequestOutcome) {
  unsigned char none[32] = {0};
  unsigned char recovered[32] = {0x70, 0x00, 0x00};
  unsigned char illegal[32] = {0x70, 0x00, 0x05};
  EXPECT_TRUE(ScsiRequestSucceeded(0, 0, 0, none, 32));
  EXPECT_TRUE(ScsiRequestSucceeded(0, 0, 0x10, none, 32));   // only the low four bits count
  EXPECT_FALSE(ScsiRequestSucceeded(0x02, 0, 0x08, none, 32));  // CHECK CONDITION, empty sense
  EXPECT_TRUE(ScsiRequestSucceeded(0x02, 0, 0x08, recovered, 32));
  EXPECT_FALSE(ScsiRequestSucceeded(0x02, 0, 0x08, illegal, 32));
  EXPECT_FALSE(ScsiRequestSucceeded(0, 0x01, 0, none, 32));  // host could not connect
}

TEST(ScsiAnswers, InquiryUnitConnection) {
  // 36-byte INQUIRY answers as devices return them.
  auto inquiry = [](unsigned char b0, unsigned char b1, unsigned char b3, const char* ids) {
    std::vector<unsigned char> data(36, ' ');
    data[0] = b0;
    data[1] = b1;
    data[2] = 0x05;
    data[3] = b3;
    data[4] = 31;
    data[5] = data[6] = data[7] = 0;
    std::memcpy(&data[8], ids, std::min<size_t>(28, std::strlen(ids)));
    return data;
  };
  struct Case {
    const char* label;
    std::vector<unsigned char> data;
    bool not_connected;
  };
  const Case cases[] = {
      {"fixed disk", inquiry(0x00, 0x00, 0x02, "ATA     QEMU HARDDISK   2.5+"), false},
      {"card reader slot, no unit", inquiry(0x20, 0x80, 0x02, "Generic STORAGE DEVICE  9744"),
       true},
      {"removable, unit present", inquiry(0x00, 0x80, 0x02, "SanDisk Cruzer Blade     1.00"),
       false},
      {"qualifier 001 on a fixed disk", inquiry(0x20, 0x00, 0x02, "VENDOR  PRODUCT"), false},
      {"old response format", inquiry(0x20, 0x80, 0x01, "OLD     DEVICE"), false},
      {"qualifier 011 (no device type)", inquiry(0x7F, 0x80, 0x02, "VENDOR  PRODUCT"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScsiInquiryReportsNotConnected(c.data.data()), c.not_connected) << c.label;
  }
}

TEST(ScsiAnswers, ReadCapacity16) {
  // A 4Kn-emulating disk: 512-byte logical blocks, 8 per physical block,
  // lowest aligned block 7, with the provisioning bits set around the fields.
  const unsigned char answer[32] = {0x00, 0x00, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89,  //
                                    0x00, 0x00, 0x02, 0x00, 0x00, 0xF3, 0xC0, 0x07};
  ScsiCapacity16 capacity = ParseReadCapacity16(answer);
  EXPECT_EQ(capacity.last_lba, 0x123456789ull);
  EXPECT_EQ(capacity.logical_block_length, 512u);
  EXPECT_EQ(capacity.physical_exponent, 3u);
  EXPECT_EQ(capacity.lowest_aligned_lba, 7u);

  const unsigned char big[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
                                 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x3F, 0xFF};
  capacity = ParseReadCapacity16(big);
  EXPECT_EQ(capacity.last_lba, 0xFFFFFFFFFFFFFFFEull);
  EXPECT_EQ(capacity.logical_block_length, 4096u);
  EXPECT_EQ(capacity.physical_exponent, 0u);
  EXPECT_EQ(capacity.lowest_aligned_lba, 0x3FFFu);
}

TEST(SafeIoctl, VirtualBlockMajorsFromProcDevices) {
  const std::string text =
      "Character devices:\n  1 mem\n  7 vcs\n254 ndctl\n\n"
      "Block devices:\n  7 loop\n  8 sd\n253 zram\n254 virtblk\n259 blkext\n";
  Common::VirtualBlockMajors majors = Common::ParseVirtualBlockMajors(text);
  EXPECT_EQ(majors.virtblk, 254);
  EXPECT_EQ(majors.loop, 7);
  majors = Common::ParseVirtualBlockMajors("Character devices:\n254 virtblk\n\nBlock devices:\n  8 sd\n");
  EXPECT_EQ(majors.virtblk, -1);  // a character driver of that name does not count
  EXPECT_EQ(majors.loop, -1);
}

TEST(SafeIoctl, DecisionUsesTheRealMajorNumber) {
  std::ifstream file("/proc/devices");
  std::ostringstream text;
  text << file.rdbuf();
  const Common::VirtualBlockMajors majors = Common::ParseVirtualBlockMajors(text.str());
  const unsigned loop = majors.loop >= 0 ? static_cast<unsigned>(majors.loop) : 7u;

  EXPECT_FALSE(Common::IsIoctlAllowedOnNode(S_IFBLK | 0600, makedev(loop, 0), SG_IO));
  EXPECT_FALSE(Common::IsIoctlAllowedOnNode(S_IFBLK | 0600, makedev(loop, 0), SCSI_IOCTL_SEND_COMMAND));
  EXPECT_FALSE(Common::IsIoctlAllowedOnNode(S_IFBLK | 0600, makedev(loop, 0), SCSI_IOCTL_GET_IDLUN));
  // Minors above 255 sit in the high bits of the device number.
  EXPECT_FALSE(Common::IsIoctlAllowedOnNode(S_IFBLK | 0600, makedev(loop, 300), SG_IO));
  EXPECT_TRUE(Common::IsIoctlAllowedOnNode(S_IFBLK | 0600, makedev(loop, 0), BLKGETSIZE64));
  EXPECT_TRUE(Common::IsIoctlAllowedOnNode(S_IFCHR | 0600, makedev(loop, 0), SG_IO));
  EXPECT_TRUE(Common::IsIoctlAllowedOnNode(S_IFBLK | 0600, makedev(8, 0), SG_IO));
  EXPECT_TRUE(Common::IsIoctlAllowedOnNode(S_IFBLK | 0600, makedev(8, 300), SG_IO));
  if (majors.virtblk >= 0) {
    const unsigned virtblk = static_cast<unsigned>(majors.virtblk);
    EXPECT_FALSE(Common::IsIoctlAllowedOnNode(S_IFBLK | 0600, makedev(virtblk, 0), SG_IO));
    EXPECT_FALSE(Common::IsIoctlAllowedOnNode(S_IFBLK | 0600, makedev(virtblk, 300), SG_IO));
  }
}

TEST(SafeIoctl, LoopDeviceRefusesScsiPassThrough) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices";
  orvik_test::ScratchDir scratch;
  const std::string image = scratch.Join("disk.img");
  orvik_test::MakeImage(image, 1 << 20);
  orvik_test::LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());

  int fd = open(loop.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(IsIoctlAllowed(fd, SG_IO));
  sg_io_hdr_t request;
  std::memset(&request, 0, sizeof(request));
  request.interface_id = 'S';
  errno = 0;
  EXPECT_EQ(SafeIoctl(fd, SG_IO, static_cast<void*>(&request)), -1);
  EXPECT_EQ(errno, EINVAL);
  // Other requests still reach the device.
  uint64_t size = 0;
  EXPECT_EQ(SafeIoctl(fd, BLKGETSIZE64, static_cast<void*>(&size)), 0);
  EXPECT_EQ(size, 1u << 20);
  close(fd);

  unsigned char capacity[32];
  EXPECT_FALSE(ScsiReadCapacity16(loop.path().c_str(), capacity));
  ScsiInquiryBuffer inquiry;
  EXPECT_FALSE(ScsiInquiry(loop.path().c_str(), inquiry));
  EXPECT_TRUE(ScsiUnitConnected(loop.path().c_str()));  // no answer: treated as connected

  // Descriptors that are not block devices are not refused; a bad one is.
  int file = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(IsIoctlAllowed(file, SG_IO));
  close(file);
  EXPECT_FALSE(IsIoctlAllowed(-1, SG_IO));
  EXPECT_TRUE(IsIoctlAllowed(-1, BLKGETSIZE64));
  EXPECT_FALSE(ScsiReadCapacity16(scratch.Join("missing").c_str(), capacity));
}

}  // namespace
