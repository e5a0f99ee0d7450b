// BIOS drive numbers from the preset, GRUB and LILO maps and from an EDD table.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "devices/probe/bios_numbering.h"
#include "support/scratch.h"

namespace {

using orvik_test::ScratchDir;

orvik::VolIDMap TwoDisks() {
  orvik::VolIDMap map;
  UnixVolID a(8, 0), b(8, 16);
  a.dev_name = "/dev/sda";
  b.dev_name = "/dev/sdb";
  map.emplace(1, a);
  map.emplace(2, b);
  return map;
}

struct Root {
  ScratchDir dir;
  void File(const std::string& relative, const std::string& text) {
    std::string path = dir.path();
    size_t at = 1;
    while ((at = relative.find('/', at)) != std::string::npos) {
      mkdir((path + relative.substr(0, at)).c_str(), 0755);
      ++at;
    }
    std::ofstream(path + relative) << text;
  }
};

TEST(BootLoaderMaps, Precedence) {
  const std::string grub = "(fd0) /dev/fd0\n(hd0) /dev/sdb\n(hd1) /dev/sda\n";
  const std::string lilo = "boot=/dev/sda\ndisk=/dev/sda\n   bios=0x83\n";
  struct Case {
    const char* what;
    bool preset, with_grub, with_lilo;
    unsigned fixed;
    uint32_t sda, sdb;
  } cases[] = {
      {"no map", false, false, false, 2, 0, 0},
      {"one fixed disk", false, false, false, 1, 0x80, 0},
      {"grub", false, true, false, 2, 0x81, 0x80},
      {"lilo over grub", false, true, true, 2, 0x83, 0x80},
      {"preset alone, even empty", true, true, true, 1, 0, 0},
  };
  for (const Case& c : cases) {
    Root root;
    if (c.preset) root.File("/etc/Vantrel/device.map", "");
    if (c.with_grub) root.File("/boot/grub/device.map", grub);
    if (c.with_lilo) root.File("/etc/lilo.conf", lilo);
    orvik::VolIDMap map = TwoDisks();
    if (c.fixed == 1) map[2].removable = 1;
    orvik::ApplyBootLoaderMaps(map, c.fixed, root.dir.path());
    EXPECT_EQ(map[1].bios_number, c.sda) << c.what;
    EXPECT_EQ(map[2].bios_number, c.sdb) << c.what;
  }
}

TEST(BootLoaderMaps, PresetNumbersWithBasePrefixes) {
  Root root;
  root.File("/etc/Vantrel/device.map", "0x81 /dev/sda\n128 /dev/sdb\nbad line\n");
  orvik::VolIDMap map = TwoDisks();
  orvik::ApplyBootLoaderMaps(map, 2, root.dir.path());
  EXPECT_EQ(map[1].bios_number, 0x81u);
  EXPECT_EQ(map[2].bios_number, 0x80u);
}

TEST(EddTable, SignatureGivesNumberAndGeometry) {
  Root root;
  auto drive = [&](const char* name, const char* signature, const char* cylinders) {
    const std::string d = std::string("/edd/") + name;
    root.File(d + "/mbr_signature", signature);
    root.File(d + "/default_cylinders", cylinders);
    root.File(d + "/default_heads", "16\n");
    root.File(d + "/default_sectors_per_track", "63\n");
  };
  drive("int13_dev81", "0x12345678\n", "1024\n");
  drive("int13_dev82", "0x12345678\n", "2048\n");  // same signature, higher number
  drive("int13_dev80", "0xcafe\n", "0\n");         // zero geometry: ignored
  drive("int13_dev0", "0xbeef\n", "10\n");         // drive 0: ignored
  root.File("/edd/int13_dev83/mbr_signature", "0xbeef\n");  // incomplete
  orvik::edd_disks.clear();
  ASSERT_TRUE(orvik::ReadEddTableFrom(root.dir.path() + "/edd/"));
  ASSERT_EQ(orvik::edd_disks.size(), 2u);

  UnixVolID disk(8, 0);
  disk.mbr_signature = 0x12345678;
  ASSERT_TRUE(orvik::FindEddDisk(disk));
  EXPECT_EQ(disk.bios_number, 0x81u);
  EXPECT_EQ(disk.GetMaxLocus().cylinder, 1023u);
  EXPECT_EQ(disk.GetMaxLocus().head, 15u);
  EXPECT_EQ(disk.GetMaxLocus().sector, 63u);
  UnixVolID other(8, 16);
  other.mbr_signature = 0xcafe;
  EXPECT_FALSE(orvik::FindEddDisk(other));
  orvik::edd_disks.clear();
}

TEST(EddTable, NumbersInFilesHonourBasePrefixes) {
  Root root;
  root.File("/a", "0x10\n");
  root.File("/b", "010\n");
  root.File("/c", "junk\n");
  uint64_t v = 0;
  EXPECT_TRUE(orvik::ReadU64File(root.dir.path() + "/a", v));
  EXPECT_EQ(v, 16u);
  EXPECT_TRUE(orvik::ReadU64File(root.dir.path() + "/b", v));
  EXPECT_EQ(v, 8u);
  EXPECT_FALSE(orvik::ReadU64File(root.dir.path() + "/c", v));
  EXPECT_EQ(v, 0u);
  EXPECT_FALSE(orvik::ReadU64File(root.dir.path() + "/none", v));
}

}  // namespace
