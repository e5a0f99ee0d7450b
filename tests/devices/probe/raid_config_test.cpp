// Tests of the RAID configuration document over a loop-device disk, a fake lvm tool and hand-filled maps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <orvik/maps.h>
#include <orvik/raid_config.h>

#include <memory>
#include <string>
#include <vector>

#include "devices/probe/config_text.h"
#include "devices/probe/fake_system.h"
#include "devices/probe/probe_caches.h"
#include "foundation/common/base64.h"
#include "support/scratch.h"

namespace {

using probe_test::FakeSystem;

// Builds the RAID configuration document in a controlled setting and checks its node tree. The
// fixture saves the library's global state, clears the maps and caches, and restores everything
// afterwards, so each test supplies its own disks and volumes. A fake system provides device nodes
// and a scripted lvm tool, whose printed lines become the volume group nodes. Saved sectors are
// compared in base64 with the bytes of a real image behind a loop device.
std::string Base64Of(const std::vector<uint8_t>& bytes) { return Common::Base64(bytes.data(), bytes.size()); }

std::string Text(const ConfigNode& node, const char* attribute) { return node.GetTextAttribute(attribute, "<none>"); }

class RaidConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    devfs_ = orvik::DevFSPresents;
    instance_ = orvik::Instance;
    orvik::DevFSPresents = false;
    // A non-null pointer is enough to count as started. The old value was saved into this same
    // member two lines earlier, so that save must stay before this assignment.
    orvik::Instance = &instance_;  // started: the test supplies the maps
    orvik::disks_ids.clear();
    orvik::vols_ids.clear();
    orvik::ClearProbeCaches();
  }
  void TearDown() override {
    // The maps and caches are emptied here too, because they are global and would otherwise carry
    // this test's devices into later ones.
    orvik::disks_ids.clear();
    orvik::vols_ids.clear();
    orvik::ClearProbeCaches();
    orvik::DevFSPresents = devfs_;
    orvik::Instance = instance_;
  }
  bool devfs_ = false;
  void* instance_ = nullptr;
};

TEST_F(RaidConfig, VolumeGroupOnAPartitionOfALoopDisk) {
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("disk.img");
  orvik_test::MakeImage(image, 16384 * 512);
  // The type 5 partition at 6144 adds an extended boot record there, which gives the document a
  // second sector to save besides sector 0.
  orvik_test::RunToolOk({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", image},
                        "label: dos\nstart=2048, size=4096, type=8e\nstart=6144, size=8192, type=5\n"
                        "start=8192, size=2048, type=83\n");
  orvik_test::LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  struct stat st;
  ASSERT_EQ(stat(loop.path().c_str(), &st), 0);
  const std::string part_path = loop.path() + "p1";

  FakeSystem fake;
  // The node in the fake tree has the device numbers of the real loop disk, so opening it reaches
  // the image made above.
  fake.Node(loop.path(), major(st.st_rdev), minor(st.st_rdev));
  fake.Node(part_path, 259, 200);  // the kernel here reads no partition tables
  // The script answers by subcommand. It writes the group backup to the file named in its third
  // argument, and only when the option is -f and the group is vg0, so a wrong command line leaves
  // the backup empty.
  fake.Tool("lvm",
            "case \"$1\" in\n"
            "pvs) printf '  " + part_path + " pv-uuid-1 vg0\\n' ;;\n"
            "lvs) printf '  root vg0 253 0 -wi-ao----\\n  swap vg0 -1 -1 -wi-------\\n' ;;\n"
            "vgcfgbackup) [ \"$2\" = -f ] && [ \"$4\" = vg0 ] && printf 'vg0 {\\n\\tid = \"abc\"\\n}\\n' > \"$3\" ;;\n"
            "esac");
  UnixVolID disk(major(st.st_rdev), minor(st.st_rdev));
  disk.dev_name = loop.path();
  disk.sector_count = 16384;
  disk.SetSectorSize(512);
  unsigned index = 0;
  // The disk is the first one in a cleared map, which is why the document calls it $disk(0).
  orvik::AddToMap(disk, orvik::DisksMap, index);
  UnixVolID part(259, 200);
  part.dev_name = part_path;
  part.start_sector = 2048;
  part.sector_count = 4096;
  orvik::AddToMap(part, orvik::VolumesMap, index);

  std::unique_ptr<ConfigNode> root(orvik::GetRAIDConfig());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "raidconfig");
  EXPECT_EQ(Text(*root, "version"), "1.0");
  ASSERT_EQ(root->children.size(), 2u);
  const ConfigNode& vg = *root->children[0];
  EXPECT_EQ(vg.name, "vg");
  EXPECT_EQ(Text(vg, "name"), "vg0");
  ASSERT_EQ(vg.children.size(), 4u);
  const ConfigNode& pv = *vg.children[0];
  EXPECT_EQ(pv.name, "pv");
  EXPECT_EQ(Text(pv, "uuid"), "pv-uuid-1");
  // The path is written relative to the disk's symbolic name, so /dev/loopNp1 turns into
  // $disk(0)p1 and does not depend on the loop number.
  EXPECT_EQ(Text(pv, "device"), "$disk(0)p1");
  EXPECT_EQ(Text(pv, "ref_device"), "disk");
  EXPECT_EQ(Text(pv, "ref_name"), "$disk(0)");
  EXPECT_EQ(vg.children[1]->name, "vgcfgbackup");
  const std::string backup = "vg0 {\n\tid = \"abc\"\n}\n";
  // The backup text is stored as base64 of the exact file bytes, including its tabs and the final
  // line end.
  EXPECT_EQ(orvik::NarrowText(vg.children[1]->texts[0]),
            Common::Base64(reinterpret_cast<const unsigned char*>(backup.data()), backup.size()));
  EXPECT_EQ(Text(*vg.children[2], "name"), "root");
  // The tool lists root with device 253:0 and swap with -1 -1 and no active flag, which gives 1
  // and 0.
  EXPECT_EQ(Text(*vg.children[2], "active"), "1");
  EXPECT_EQ(Text(*vg.children[3], "name"), "swap");
  EXPECT_EQ(Text(*vg.children[3], "active"), "0");

  const ConfigNode& disk_node = *root->children[1];
  EXPECT_EQ(disk_node.name, "disk");
  EXPECT_EQ(Text(disk_node, "name"), "$disk(0)");
  EXPECT_EQ(Text(disk_node, "sectorsize"), "512");
  EXPECT_EQ(Text(disk_node, "size"), "16384");
  EXPECT_EQ(Text(disk_node, "device"), loop.path());
  // Sector 0 and the extended boot record, each equal to the disk's bytes.
  ASSERT_EQ(disk_node.children.size(), 2u);
  for (const ConfigNode* data : disk_node.children) {
    const uint64_t sector = std::stoull(Text(*data, "sector"));
    EXPECT_EQ(Text(*data, "size"), "1");
    // Offsets are in 512-byte sectors, so sector 6144 is compared with the image from byte
    // 3145728.
    EXPECT_EQ(orvik::NarrowText(data->texts[0]), Base64Of(orvik_test::ReadBytes(image, sector * 512, 512))) << sector;
  }
  EXPECT_EQ(Text(*disk_node.children[1], "sector"), "6144");
}

TEST_F(RaidConfig, VolumesWhoseJoinedNamesAgreeStayApart) {
  // Group "a-b" with volume "c" and group "a" with volume "b-c" both read
  // "a-b-c" when the names are joined with "-"; each keeps its own "lv" node.
  FakeSystem fake;
  // The script has no pvs branch and prints nothing for it, so both groups must come from the
  // volume list alone.
  fake.Tool("lvm",
            "case \"$1\" in\n"
            "lvs) printf '  c a-b -1 -1 -wi-------\\n  b-c a -1 -1 -wi-------\\n' ;;\n"
            "vgcfgbackup) printf 'backup\\n' > \"$3\" ;;\n"
            "esac");
  std::unique_ptr<ConfigNode> root(orvik::GetRAIDConfig());
  ASSERT_TRUE(root);
  std::string got;
  for (const ConfigNode* vg : root->children) {
    got += vg->name + " " + Text(*vg, "name") + ":";
    for (const ConfigNode* child : vg->children)
      if (child->name == "lv") got += " " + Text(*child, "name");
    got += ";";
  }
  // The groups come out in name order, "a" before "a-b", although the tool printed them the other
  // way round. No disk node follows, as the maps are empty.
  EXPECT_EQ(got, "vg a: b-c;vg a-b: c;");
}

TEST_F(RaidConfig, NoLvmToolGivesNoDocument) {
  FakeSystem fake;
  // A known md array is present, so the null result shows that the missing lvm tool alone is
  // enough to give no document.
  orvik::md_paths[makedev(9, 0)] = "/dev/md0";
  EXPECT_EQ(orvik::GetRAIDConfig(), nullptr);
}

}  // namespace
