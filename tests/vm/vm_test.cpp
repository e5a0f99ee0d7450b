// The virtual-machine tier: the host case boots a VM that runs the InVm cases of this program.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <orvik/maps.h>
#include <orvik/startup.h>

#include "support/scratch.h"
#include "tests/vm/vm_support.h"
#include "support/build_paths.h"

namespace {

using orvik_vm_test::InsideTheVm;
using orvik_vm_test::InVm;

using orvik_test::SelfPath;

// One program serves both sides: the host passes its own binary to the script with a filter for
// the InVm cases, and the guest's test output comes back through console.log in the scratch
// directory. Inside the guest this case skips itself, so it never starts a second machine.
TEST(VmTier, DiscoveryInsideAVirtualMachine) {
  if (InsideTheVm()) GTEST_SKIP() << "this is the virtual machine";
  orvik_test::ScratchDir work;
  const std::string script = std::string(ORVIK_SOURCE_DIR) + "/tests/vm/run_vm.sh";
  const orvik_test::ToolResult r =
      orvik_test::RunTool({"bash", script, work.path(), SelfPath(), "--gtest_filter=InVm*", "--gtest_color=no"});
  // Status 77 means the run could not take place, so it must be tested before the console is read
  // or any result is expected.
  if (r.status == 77) GTEST_SKIP() << r.err;
  std::ifstream console(work.Join("console.log"));
  std::stringstream text;
  text << console.rdbuf();
  EXPECT_EQ(r.status, 0) << r.err << "\n" << text.str();
  // Every case ran inside: none skipped there.
  EXPECT_NE(text.str().find("[  PASSED  ]"), std::string::npos) << text.str();
  // gtest exits with 0 and still prints its PASSED line when cases skip themselves, so only this
  // search notices a guest where the InVm fixture skipped.
  EXPECT_EQ(text.str().find("[  SKIPPED ]"), std::string::npos) << text.str();
}

TEST_F(InVm, DiskMapHoldsVirtioScsiFloppyAndCd) {
  const orvik::VolIDMap disks = orvik::getDisks();
  for (const auto& [i, v] : disks) {
    std::printf("disk %u: %s %u:%u %s cdrom=%d floppy=%d removable=%d bios=%#x sig=%#x\n", i, v.dev_name.c_str(),
                v.major, v.minor, v.human_name.c_str(), v.is_cdrom, v.is_floppy, v.removable, v.bios_number,
                v.mbr_signature);
  }
  // The pointer refers to an entry inside `disks`, so the map must outlive every use of it.
  const UnixVolID* vda = Disk(disks, "/dev/vda");
  ASSERT_NE(vda, nullptr);
  EXPECT_EQ(vda->human_name, "vda");
  EXPECT_FALSE(vda->is_cdrom || vda->is_floppy);
  // 2048 sectors of 512 bytes make 1 MiB, so 16u << 11 is 32768 sectors, or 16 MiB.
  EXPECT_EQ(vda->sector_count, 16u << 11);
  EXPECT_EQ(vda->mbr_signature, 0x0badcafeu);

  const UnixVolID* sda = Disk(disks, "/dev/sda");
  ASSERT_NE(sda, nullptr) << "the scsi_debug disk";
  EXPECT_EQ(sda->human_name, "sda");
  EXPECT_EQ(sda->sector_count, 8u << 11);

  const UnixVolID* fd0 = Disk(disks, "/dev/fd0");
  ASSERT_NE(fd0, nullptr);
  EXPECT_EQ(fd0->human_name, "Floppy1");
  EXPECT_TRUE(fd0->is_floppy);
  EXPECT_TRUE(fd0->removable);
  EXPECT_TRUE(fd0->writable_medium);

  const UnixVolID* sr0 = Disk(disks, "/dev/sr0");
  ASSERT_NE(sr0, nullptr);
  EXPECT_TRUE(sr0->is_cdrom);
  EXPECT_TRUE(sr0->removable);
  // qemu's IDE CD drive is not a writer.
  EXPECT_EQ(sr0->human_name, "CD1");

  const orvik::VolIDMap vols = orvik::getVolumes();
  bool vda1 = false;
  for (const auto& [i, v] : vols) vda1 = vda1 || (v.dev_name == "/dev/vda1" && v.start_sector == 2048);
  EXPECT_TRUE(vda1);
}

TEST_F(InVm, EddNumbersFollowTheDiskSignatures) {
  // What the firmware reports, read directly (the library unloads the
  // module again after it read the table).
  orvik_test::RunTool({"modprobe", "edd"});
  std::map<unsigned, unsigned long> signatures;
  const orvik::VolIDMap disks = orvik::getDisks();
  if (DIR* dir = opendir("/sys/firmware/edd")) {
    while (const dirent* e = readdir(dir)) {
      unsigned number = 0;
      // The suffix is read as hexadecimal, so int13_dev80 gives 0x80; "." and ".." do not match
      // and are passed over.
      if (sscanf(e->d_name, "int13_dev%x", &number) != 1) continue;
      std::ifstream in(std::string("/sys/firmware/edd/") + e->d_name + "/mbr_signature");
      std::string text;
      // Base 0 lets the 0x prefix choose hexadecimal. A device whose signature cannot be read gets
      // no entry.
      if (in >> text) signatures[number] = std::stoul(text, nullptr, 0);
    }
    closedir(dir);
  }
  ASSERT_FALSE(signatures.empty()) << "the firmware gave no EDD records";
  unsigned matched = 0;
  for (const auto& [number, signature] : signatures) {
    for (const auto& [i, v] : disks) {
      // Zero stands for no signature and must not pair a disk with a firmware record.
      if (v.mbr_signature == 0 || v.mbr_signature != signature) continue;
      EXPECT_EQ(v.bios_number, number) << v.dev_name;
      ++matched;
    }
  }
  // The comparison above runs only on a match, so without this count the case would pass with
  // nothing compared.
  EXPECT_GE(matched, 1u) << "no disk carries a signature the firmware reported";
}

TEST_F(InVm, BootLoaderMapsGiveTheirPrecedence) {
  // sda has no disk signature, so EDD never overrides what the maps say.
  mkdir("/boot/grub", 0755);
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next refresh. hd4 is expected as 0x80 + 4 = 0x84.
  std::ofstream("/boot/grub/device.map") << "(fd0) /dev/fd0\n(hd4) /dev/sda\n";
  auto bios_of_sda = [] {
    // The refresh comes first so that the disks reflect the map files as they are now. A missing
    // sda gives 0xFFFFFFFF, which equals none of the expected numbers.
    orvik::FullRefresh();
    const orvik::VolIDMap disks = orvik::getDisks();
    const UnixVolID* sda = Disk(disks, "/dev/sda");
    return sda != nullptr ? sda->bios_number : 0xFFFFFFFFu;
  };
  EXPECT_EQ(bios_of_sda(), 0x84u);

  // The earlier map stays in place with its 0x84, so reading 0x86 shows that this file wins over
  // it; the next step outranks both in the same way with 0x90.
  std::ofstream("/etc/lilo.conf") << "disk=/dev/sda\n  bios=0x86\n";
  EXPECT_EQ(bios_of_sda(), 0x86u);

  mkdir("/etc/Vantrel", 0755);
  std::ofstream("/etc/Vantrel/device.map") << "0x90 /dev/sda\n";
  EXPECT_EQ(bios_of_sda(), 0x90u);
  // The checks above are EXPECTs, so a failed one still reaches this cleanup and leaves no map
  // files to later cases.
  unlink("/etc/Vantrel/device.map");
  unlink("/etc/lilo.conf");
  unlink("/boot/grub/device.map");
}

}  // namespace
