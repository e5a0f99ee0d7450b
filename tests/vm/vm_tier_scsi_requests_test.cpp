// Inside the virtual machine: the SCSI requests, the unlisted-SCSI-disk scan and the CD mount against the real tools.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <orvik/maps.h>
#include <orvik/mount.h>
#include <orvik/unix_vol_id.h>

#include "devices/probe/discovery.h"
#include "foundation/common/scsi_probe.h"
#include "support/scratch.h"
#include "tests/vm/vm_support.h"

namespace {

using orvik_vm_test::EntryByPath;
using orvik_vm_test::InVm;

// The value after "label:" on a line of sg_inq's text output, blanks trimmed.
std::string Field(const std::string& text, const std::string& label) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t at = line.find(label + ":");
    if (at == std::string::npos) continue;
    std::string value = line.substr(at + label.size() + 1);
    const size_t first = value.find_first_not_of(' ');
    const size_t last = value.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
  }
  return "";
}

// INQUIRY and READ CAPACITY(16) through the library answer byte for byte what
// sg_inq and sg_readcap get from the scsi_debug disk; the model the map shows
// is the vendor and product identification sg_inq prints.
TEST_F(InVm, ScsiRequestsAnswerAsSg3Utils) {
  ASSERT_TRUE(orvik_test::HaveTool("sg_inq") && orvik_test::HaveTool("sg_readcap")) << "sg3-utils in the initramfs";
  ScsiInquiryBuffer inquiry{};
  ASSERT_TRUE(ScsiInquiry("/dev/sda", inquiry));
  const std::string raw_inquiry = orvik_test::RunToolOk({"sg_inq", "--raw", "--len=36", "/dev/sda"});
  ASSERT_EQ(raw_inquiry.size(), 36u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(inquiry.data), 36), raw_inquiry);

  const std::string text = orvik_test::RunToolOk({"sg_inq", "/dev/sda"});
  const std::string model = Field(text, "Vendor identification") + " " + Field(text, "Product identification");
  EXPECT_EQ(model, "Linux scsi_debug");
  const orvik::VolIDMap disks = orvik::getDisks();
  const UnixVolID* sda = EntryByPath(disks, "/dev/sda");
  ASSERT_NE(sda, nullptr);
  EXPECT_EQ(sda->model, model);

  unsigned char capacity[32] = {};
  ASSERT_TRUE(ScsiReadCapacity16("/dev/sda", capacity));
  const std::string raw_capacity = orvik_test::RunToolOk({"sg_readcap", "--16", "--raw", "/dev/sda"});
  ASSERT_EQ(raw_capacity.size(), 32u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(capacity), 32), raw_capacity);
  const ScsiCapacity16 parsed = ParseReadCapacity16(capacity);
  EXPECT_EQ(parsed.last_lba + 1, sda->sector_count);
  EXPECT_EQ(parsed.logical_block_length, sda->GetSectorSize());

  EXPECT_TRUE(ScsiUnitConnected("/dev/sda"));
  // The guard keeps pass-through away from the virtio disk.
  ScsiInquiryBuffer refused{};
  EXPECT_FALSE(ScsiInquiry("/dev/vda", refused));
}

// A SCSI disk the map does not list yet is taken in by its node, with the
// size and model the requests give.
TEST_F(InVm, UnlistedScsiDiskIsTakenIn) {
  orvik::VolIDMap map;
  orvik::AddUnlistedSCSIDisks(map);
  const UnixVolID* sda = EntryByPath(map, "/dev/sda");
  ASSERT_NE(sda, nullptr);
  EXPECT_EQ(sda->human_name, "sda");
  EXPECT_EQ(sda->sector_count, 8u << 11);
  EXPECT_EQ(sda->model, "Linux scsi_debug");
  for (const auto& kv : map) EXPECT_EQ(kv.second.dev_name.rfind("/dev/sd", 0), 0u) << kv.second.dev_name;
}

// The CD drive's medium mounts through the CD path (udf is tried first, the
// ISO image then mounts as iso9660) and shows its file.
TEST_F(InVm, CdMediumMountsAsIso9660) {
  const orvik::VolIDMap disks = orvik::getDisks();
  const UnixVolID* sr0 = EntryByPath(disks, "/dev/sr0");
  ASSERT_NE(sr0, nullptr);
  UnixVolID cd = *sr0;
  mkdir("/mnt/cd", 0755);
  ASSERT_TRUE(orvik::Mount(cd, "/mnt/cd", true, nullptr));
  EXPECT_TRUE(cd.mounted_by_library);
  EXPECT_EQ(cd.mount_dev, "/dev/sr0");
  std::ifstream mounts("/proc/mounts");
  std::stringstream all;
  all << mounts.rdbuf();
  EXPECT_NE(all.str().find("/dev/sr0 /mnt/cd iso9660 ro"), std::string::npos) << all.str();
  std::ifstream readme("/mnt/cd/readme.txt");
  std::string line;
  EXPECT_TRUE(std::getline(readme, line));
  EXPECT_EQ(line, "orvik");
  readme.close();
  EXPECT_EQ(umount("/mnt/cd"), 0);
}

}  // namespace
