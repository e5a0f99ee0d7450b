// The device record's defaults, copies and accessors.
#include <gtest/gtest.h>

#include <orvik/maps.h>
#include <orvik/unix_vol_id.h>

namespace {

TEST(UnixVolIDRecord, DefaultsAfterReset) {
  const UnixVolID v;
  // Sector size and locus start with out-of-range marks, not usable values, so they have to be
  // filled in before anything is computed from them.
  EXPECT_EQ(v.GetSectorSize(), 0xFFFFFFFEu);
  EXPECT_EQ(v.media_type, 1);
  EXPECT_EQ(v.GetMaxLocus().sector, 0xFF);
  EXPECT_EQ(v.GetMaxLocus().head, 0xFF);
  EXPECT_EQ(v.GetMaxLocus().cylinder, ~uint64_t{0});
  EXPECT_EQ(v.GetInterfaceType(), 0);
  EXPECT_TRUE(v.removable_candidate);
  EXPECT_FALSE(v.component || v.dm_component || v.composite_volume || v.logical_volume || v.removable ||
               v.writable_medium || v.is_cdrom || v.is_floppy || v.excluded || v.placeholder ||
               v.mounted_by_library || v.virtual_disk);
  EXPECT_EQ(v.rw_method, &UnixVolID::DirectRW);
  // The last sector is sector_count - 1 as a signed number, so an empty record gives -1; 1000
  // sectors give 999 in the copy test below.
  EXPECT_EQ(v.GetMaxAbsSector(), -1);
  EXPECT_TRUE(v.IsDisk());
  const UnixVolID numbered(8, 17);
  EXPECT_EQ(numbered.GetMajor(), 8u);
  EXPECT_EQ(numbered.GetMinor(), 17u);
}

// The field itself takes any number. The accessor limits it to 1 to 12 and turns the rest into 0,
// so 13 and -1 both read as 0.
TEST(UnixVolIDRecord, InterfaceTypeOutsideTheKnownRangeReadsAsNone) {
  UnixVolID v;
  struct Case {
    int32_t stored, read;
  } cases[] = {{1, 1}, {11, 11}, {12, 12}, {13, 0}, {-1, 0}, {0, 0}};
  for (const Case& c : cases) {
    v.iface_type = c.stored;
    EXPECT_EQ(v.GetInterfaceType(), c.read) << c.stored;
  }
}

TEST(UnixVolIDRecord, CopiesCarryEveryFieldAndTheMethod) {
  UnixVolID v(9, 3);
  v.human_name = "md3";
  v.fs_type = "ext4";
  v.dev_name = "/dev/md3";
  v.text4 = "four";
  v.model = "raid";
  v.mount_dev = "/dev/md3";
  // The values differ from the defaults and neighbours differ from each other, so swapping bus 2,
  // host 3 and target 4 would show.
  v.start_sector = 63;
  v.sector_count = 1000;
  v.lun = 1;
  v.bus = 2;
  v.host = 3;
  v.target = 4;
  v.iface_type = IfaceRaid;
  v.composite_volume = 1;
  v.placeholder = 1;
  v.mounted_by_library = 1;
  v.virtual_disk = 1;
  v.bios_number = 0x81;
  v.sector_size = 4096;
  v.media_level = 1;
  v.write_unlocked = true;
  v.rw_method = &UnixVolID::PageAlignedRW;
  Fdisk::Locus locus;
  locus.sector = 32;
  locus.head = 7;
  locus.cylinder = 99;
  v.SetMaxLocus(locus);

  const UnixVolID copy(v);
  // Starts from the defaults, so what it holds after the next line came from the assignment.
  UnixVolID assigned;
  assigned = v;
  const UnixVolID* both[] = {&copy, &assigned};
  for (const UnixVolID* c : both) {
    EXPECT_EQ(c->human_name, "md3");
    EXPECT_EQ(c->fs_type, "ext4");
    EXPECT_EQ(c->GetDevName(), "/dev/md3");
    EXPECT_EQ(c->text4, "four");
    EXPECT_EQ(c->model, "raid");
    EXPECT_EQ(c->GetMajor(), 9u);
    EXPECT_EQ(c->GetMinor(), 3u);
    EXPECT_EQ(c->GetMaxAbsSector(), 999);
    EXPECT_EQ(c->GetBus(), 2);
    EXPECT_EQ(c->GetHost(), 3);
    EXPECT_EQ(c->GetTarget(), 4);
    EXPECT_TRUE(c->composite_volume && c->placeholder && c->mounted_by_library && c->virtual_disk);
    EXPECT_EQ(c->bios_number, 0x81u);
    EXPECT_EQ(c->GetSectorSize(), 4096u);
    EXPECT_FALSE(c->IsDisk());
    EXPECT_TRUE(c->write_unlocked);
    // A copy that fell back to DirectRW would lose the switch to whole pages that
    // CommonReadWriteOp may have made in the original.
    EXPECT_EQ(c->rw_method, &UnixVolID::PageAlignedRW);
    EXPECT_EQ(c->GetMaxLocus().sector, 32);
    EXPECT_EQ(c->GetMaxLocus().head, 7);
    EXPECT_EQ(c->GetMaxLocus().cylinder, 99u);
  }
}

TEST(UnixVolIDRecord, DiskTestLooksAtLevelAndMedium) {
  UnixVolID v;
  EXPECT_TRUE(v.IsDisk());
  // One mark is raised at a time and lowered again before the next, which ties each refusal to a
  // single field.
  v.is_cdrom = 1;
  EXPECT_FALSE(v.IsDisk());
  v.is_cdrom = 0;
  v.is_floppy = 1;
  EXPECT_FALSE(v.IsDisk());
  v.is_floppy = 0;
  v.media_level = 1;
  EXPECT_FALSE(v.IsDisk());
}

TEST(UnixVolIDRecord, OrderedByDevicePathBytes) {
  UnixVolID a, b;
  a.dev_name = "/dev/sda";
  b.dev_name = "/dev/sdb";
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  // Now a is a prefix of b, and the shorter path sorts first. The added byte lies above the ASCII
  // range.
  b.dev_name = "/dev/sda\xC3";
  EXPECT_TRUE(a < b);
}

}  // namespace
