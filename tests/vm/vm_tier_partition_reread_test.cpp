// Inside the virtual machine: a partition table written behind the kernel's back appears after the library's re-read.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <orvik/maps.h>
#include <orvik/unix_vol_id.h>

#include "tests/vm/vm_support.h"

namespace {

using orvik_vm_test::InVm;

bool InProcPartitions(const std::string& name) {
  std::ifstream in("/proc/partitions");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string major, minor, blocks, entry;
    if (fields >> major >> minor >> blocks >> entry && entry == name) return true;
  }
  return false;
}

// Writes sector 0 of the disk through its own descriptor, never telling the
// kernel: an empty table when first_sector is 0, else one Linux partition.
bool WriteMbr(const std::string& path, uint32_t first_sector, uint32_t sectors) {
  unsigned char mbr[512] = {};
  if (first_sector != 0) {
    unsigned char* entry = mbr + 0x1BE;
    entry[4] = 0x83;
    for (int i = 0; i < 4; ++i) {
      entry[8 + i] = static_cast<unsigned char>(first_sector >> (8 * i));
      entry[12 + i] = static_cast<unsigned char>(sectors >> (8 * i));
    }
  }
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = pwrite(fd, mbr, sizeof mbr, 0) == static_cast<ssize_t>(sizeof mbr) && fsync(fd) == 0;
  close(fd);
  return ok;
}

// Every device number is listed once, and a floppy drive keeps its scan name.
void ExpectEachDeviceOnce(const orvik::VolIDMap& disks) {
  std::set<std::pair<unsigned, unsigned>> seen;
  for (const auto& kv : disks) {
    const UnixVolID& e = kv.second;
    EXPECT_TRUE(seen.insert({e.major, e.minor}).second)
        << e.dev_name << " (" << e.major << ":" << e.minor << ") listed again at index " << kv.first;
    if (e.dev_name == "/dev/fd0") {
      EXPECT_EQ(e.human_name, "Floppy1") << "index " << kv.first;
      EXPECT_TRUE(e.GetIsFloppy()) << "index " << kv.first;
      EXPECT_TRUE(e.GetRemovable()) << "index " << kv.first;
    }
  }
}

// The scsi_debug disk starts out blank and the other cases only look at its
// size and its (absent) disk signature; the table written here carries no
// signature and is emptied again at the end. The disk map read after each
// re-read still lists every drive once (a floppy drive the kernel had not
// listed before was once taken in a second time, under its kernel name).
TEST_F(InVm, NewPartitionAppearsAfterTheLibrarysReRead) {
  const orvik::VolIDMap disks = orvik::getDisks();
  const UnixVolID* sda = Disk(disks, "/dev/sda");
  ASSERT_NE(sda, nullptr) << "the scsi_debug disk";
  UnixVolID vol = *sda;
  ASSERT_FALSE(InProcPartitions("sda1"));

  ASSERT_TRUE(WriteMbr("/dev/sda", 2048, 4096));
  EXPECT_FALSE(InProcPartitions("sda1")) << "the kernel learnt of the table without a re-read";
  EXPECT_EQ(vol.OpInt(Fdisk::DiskOp::RereadPartitionTable, 0, nullptr, 0).GetCode(), 0);
  EXPECT_TRUE(InProcPartitions("sda1"));
  ExpectEachDeviceOnce(orvik::getDisks());

  // And back: the emptied table takes the partition away again.
  ASSERT_TRUE(WriteMbr("/dev/sda", 0, 0));
  EXPECT_TRUE(InProcPartitions("sda1"));
  EXPECT_EQ(vol.OpInt(Fdisk::DiskOp::RereadPartitionTable, 0, nullptr, 0).GetCode(), 0);
  EXPECT_FALSE(InProcPartitions("sda1"));
  ExpectEachDeviceOnce(orvik::getDisks());
}

}  // namespace
