// Inside the virtual machine: LVM, MD RAID1, device-mapper and multipath stacks as the maps, locations and RAID document see them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvik/maps.h>
#include <orvik/raid_config.h>
#include <orvik/unix_vol_id.h>

#include "support/scratch.h"
#include "tests/vm/vm_support.h"

namespace {

using orvik_test::RunTool;
using orvik_test::ToolResult;
using orvik_vm_test::EntryByPath;
using orvik_vm_test::InVm;

// The stacks every case looks at, built once:
//   vdb  DOS table: vdb1 16 MiB (RAID1 member); the extended vdb2 holds the
//        logical vdb5 24 MiB (LVM physical volume) and vdb6 8 MiB (the base
//        of a device-mapper stack), so the table is a chain of two records.
//   vdc  GPT: vdc1 16 MiB (RAID1 member), vdc2 32 MiB (LVM physical volume).
//   md0  RAID1 over vdb1 and vdc1.
//   vgorvik over vdb5 and vdc2: "lin" (8 MiB, linear, on vdb5) and "str"
//        (8 MiB, two stripes of 64 KiB).
//   orvik_base, linear over vdb6; orvik_top, linear over orvik_base from its
//        sector 2048.
//   sda and sdb: two paths to the one scsi_debug unit, and the multipath map
//        mpatha over both, with the /dev/mpath node of the multipath tools.
constexpr char kVg[] = "vgorvik";

std::string Describe(const std::vector<std::string>& argv, const ToolResult& r) {
  std::string text;
  for (const std::string& a : argv) text += a + " ";
  return text + "exited " + std::to_string(r.status) + ": " + r.out + r.err;
}

// Runs a step; an empty text when it succeeded, else what failed.
std::string Step(const std::vector<std::string>& argv, const std::string& input = "") {
  const ToolResult r = RunTool(argv, input);
  return r.status == 0 ? std::string() : Describe(argv, r);
}

bool WaitForNode(const std::string& path) {
  struct stat st;
  for (int i = 0; i < 100; ++i) {
    if (stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) return true;
    usleep(50 * 1000);
  }
  return false;
}

std::string NumbersOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "?";
  return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

bool WriteSysfs(const std::string& path, const std::string& value) {
  std::ofstream out(path);
  out << value;
  out.close();
  return static_cast<bool>(out);
}

std::string BuildStacks() {
  std::string failed;
  auto run = [&failed](const std::vector<std::string>& argv, const std::string& input = "") {
    if (failed.empty()) failed = Step(argv, input);
  };
  auto node = [&failed](const std::string& path) {
    if (failed.empty() && !WaitForNode(path)) failed = path + " did not appear";
  };
  run({"sfdisk", "-q", "/dev/vdb"},
      "label: dos\nlabel-id: 0x51ac0001\n"
      "start=2048, size=32768, type=fd\n"
      "start=34816, type=5\n"
      "start=36864, size=49152, type=8e\n"
      "start=88064, size=16384, type=83\n");
  run({"sgdisk", "-n", "1:2048:+16M", "-t", "1:fd00", "-n", "2:0:+32M", "-t", "2:8e00", "/dev/vdc"});
  for (const char* p : {"/dev/vdb1", "/dev/vdb5", "/dev/vdb6", "/dev/vdc1", "/dev/vdc2"}) node(p);

  run({"mdadm", "--create", "/dev/md0", "--run", "--assume-clean", "--metadata=1.2", "--level=1",
       "--raid-devices=2", "/dev/vdb1", "/dev/vdc1"},
      "y\n");
  node("/dev/md0");

  run({"lvm", "pvcreate", "-y", "/dev/vdb5", "/dev/vdc2"});
  run({"lvm", "vgcreate", kVg, "/dev/vdb5", "/dev/vdc2"});
  run({"lvm", "lvcreate", "-y", "-n", "lin", "-L", "8M", kVg, "/dev/vdb5"});
  run({"lvm", "lvcreate", "-y", "-n", "str", "-i", "2", "-I", "64k", "-L", "8M", kVg});
  node(std::string("/dev/mapper/") + kVg + "-lin");
  node(std::string("/dev/mapper/") + kVg + "-str");

  // Without udev nobody makes the maps' nodes but dmsetup itself, when asked.
  run({"dmsetup", "create", "orvik_base", "--table", "0 16384 linear /dev/vdb6 0"});
  run({"dmsetup", "mknodes", "orvik_base"});
  node("/dev/mapper/orvik_base");
  run({"dmsetup", "create", "orvik_top", "--table", "0 8192 linear /dev/mapper/orvik_base 2048"});
  run({"dmsetup", "mknodes", "orvik_top"});
  node("/dev/mapper/orvik_top");

  // A second SCSI host for the scsi_debug unit: another path to the same
  // storage, with the same identity (the module was loaded without the host
  // number in its identifiers).
  if (failed.empty() && !WriteSysfs("/sys/bus/pseudo/drivers/scsi_debug/add_host", "1"))
    failed = "scsi_debug refused another host";
  node("/dev/sdb");
  run({"dmsetup", "create", "mpatha", "--table",
       "0 16384 multipath 0 0 1 1 round-robin 0 2 1 " + NumbersOf("/dev/sda") + " 1 " + NumbersOf("/dev/sdb") + " 1"});
  run({"dmsetup", "mknodes", "mpatha"});
  node("/dev/mapper/mpatha");
  if (failed.empty()) {
    struct stat st;
    mkdir("/dev/mpath", 0755);
    if (stat("/dev/mapper/mpatha", &st) != 0 || mknod("/dev/mpath/mpatha", S_IFBLK | 0600, st.st_rdev) != 0)
      failed = "no /dev/mpath/mpatha node";
  }
  return failed;
}

class InVmStacks : public InVm {
 protected:
  void SetUp() override {
    InVm::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    static bool built = false;
    static std::string failure;
    if (!built) {
      built = true;
      failure = BuildStacks();
      orvik::FullRefresh();
    }
    ASSERT_EQ(failure, "");
    disks_ = orvik::getDisks();
    volumes_ = orvik::getVolumes();
  }

  // The disk map index of a disk and the start of one of its partitions.
  struct Place {
    unsigned disk = 0;
    uint64_t start = 0;
  };
  Place PartitionPlace(const std::string& disk_path, const std::string& part_path) {
    Place place;
    const UnixVolID* part = EntryByPath(volumes_, part_path);
    EXPECT_NE(EntryByPath(disks_, disk_path, &place.disk), nullptr) << disk_path;
    EXPECT_NE(part, nullptr) << part_path;
    if (part != nullptr) place.start = part->start_sector;
    return place;
  }
  // The disk place of a device number given in a device-mapper table.
  Place PlaceOfNumbers(const std::string& numbers) {
    for (const auto& [i, v] : volumes_) {
      if (std::to_string(v.major) + ":" + std::to_string(v.minor) != numbers) continue;
      const std::string disk = v.dev_name.substr(0, std::string("/dev/vdX").size());
      return PartitionPlace(disk, v.dev_name);
    }
    ADD_FAILURE() << "no volume " << numbers;
    return {};
  }

  std::vector<vol_location> Locations(const std::string& path, special_volume_type& kind) {
    const UnixVolID* vol = EntryByPath(volumes_, path);
    EXPECT_NE(vol, nullptr) << path;
    if (vol == nullptr) return {};
    vol_location* places = nullptr;
    unsigned count = 0;
    if (!vol->GetLocations(places, count, kind)) {
      ADD_FAILURE() << "no locations for " << path << " " << vol->major << ":" << vol->minor << " start "
                    << vol->start_sector << " count " << vol->sector_count << "\n"
                    << orvik_test::RunTool({"dmsetup", "table"}).out << orvik_test::RunTool({"ls", "-l", "/dev/mapper"}).out;
      return {};
    }
    std::vector<vol_location> out(places, places + count);
    delete[] places;
    return out;
  }

  orvik::VolIDMap disks_;
  orvik::VolIDMap volumes_;
};

std::string Show(const std::vector<vol_location>& places) {
  std::ostringstream text;
  for (const vol_location& p : places) text << "(" << p.disk_index << " " << p.start << " +" << p.length << ") ";
  return text.str();
}

void Append(std::vector<vol_location>& out, unsigned disk, uint64_t start, uint64_t length) {
  if (!out.empty() && out.back().disk_index == disk && out.back().start + out.back().length == start) {
    out.back().length += length;
    return;
  }
  vol_location place;
  place.disk_index = disk;
  place.start = start;
  place.length = length;
  out.push_back(place);
}

bool SamePlaces(const std::vector<vol_location>& a, const std::vector<vol_location>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].disk_index != b[i].disk_index || a[i].start != b[i].start || a[i].length != b[i].length) return false;
  }
  return true;
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

TEST_F(InVmStacks, MembersAreComponentsAndCompositeVolumesAreListed) {
  for (const char* member : {"/dev/vdb1", "/dev/vdc1", "/dev/vdb5", "/dev/vdc2"}) {
    const UnixVolID* vol = EntryByPath(volumes_, member);
    ASSERT_NE(vol, nullptr) << member;
    EXPECT_TRUE(vol->component) << member << " is a member of an array or a volume group";
  }
  const UnixVolID* md = EntryByPath(volumes_, "/dev/md0");
  ASSERT_NE(md, nullptr) << "the array is a volume";
  EXPECT_TRUE(md->composite_volume);
  EXPECT_FALSE(md->logical_volume);
  EXPECT_EQ(md->raid_level, 4u) << "raid1";
  for (const std::string lv : {"lin", "str"}) {
    const UnixVolID* vol = EntryByPath(volumes_, std::string("/dev/mapper/") + kVg + "-" + lv);
    ASSERT_NE(vol, nullptr) << lv;
    EXPECT_TRUE(vol->logical_volume) << lv;
    EXPECT_TRUE(vol->composite_volume) << lv;
  }
  // The device-mapper stack's bottom is a plain partition: it stays usable.
  const UnixVolID* base = EntryByPath(volumes_, "/dev/vdb6");
  ASSERT_NE(base, nullptr);
}

TEST_F(InVmStacks, LocationsFollowTheDeviceMapperTables) {
  // Each logical volume's places, worked out from its own dmsetup table.
  for (const std::string lv : {"lin", "str"}) {
    const std::string name = std::string(kVg) + "-" + lv;
    const std::string table = orvik_test::RunToolOk({"dmsetup", "table", name});
    std::vector<vol_location> expected;
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
      const std::vector<std::string> w = Words(line);
      ASSERT_GE(w.size(), 5u) << line;
      const uint64_t length = std::stoull(w[1]);
      if (w[2] == "linear") {
        const Place leg = PlaceOfNumbers(w[3]);
        Append(expected, leg.disk, leg.start + std::stoull(w[4]), length);
      } else {
        ASSERT_EQ(w[2], "striped") << line;
        const unsigned stripes = std::stoul(w[3]);
        const uint64_t chunk = std::stoull(w[4]);
        ASSERT_EQ(w.size(), 5u + 2 * stripes) << line;
        for (uint64_t done = 0, n = 0; done < length; done += chunk, ++n) {
          const unsigned leg = static_cast<unsigned>(n % stripes);
          const Place place = PlaceOfNumbers(w[5 + 2 * leg]);
          Append(expected, place.disk, place.start + std::stoull(w[6 + 2 * leg]) + (n / stripes) * chunk, chunk);
        }
      }
    }
    special_volume_type kind = OrdinaryVolume;
    const std::vector<vol_location> got = Locations("/dev/mapper/" + name, kind);
    EXPECT_EQ(kind, LVMLogicalVolume) << lv;
    EXPECT_TRUE(SamePlaces(got, expected)) << lv << " table:\n" << table << "got " << Show(got) << "\nwanted "
                                           << Show(expected);
  }

  // A map over a map lies where the bottom map puts it.
  special_volume_type kind = LVMLogicalVolume;
  const std::vector<vol_location> top = Locations("/dev/mapper/orvik_top", kind);
  const Place vdb6 = PartitionPlace("/dev/vdb", "/dev/vdb6");
  std::vector<vol_location> expected;
  Append(expected, vdb6.disk, vdb6.start + 2048, 8192);
  EXPECT_TRUE(SamePlaces(top, expected)) << Show(top) << " wanted " << Show(expected);
  EXPECT_EQ(kind, OrdinaryVolume);

  // The mirror: every member holds the whole array past its data offset.
  const std::vector<vol_location> md = Locations("/dev/md0", kind);
  EXPECT_EQ(kind, CompositeVolume);
  const UnixVolID* array = EntryByPath(volumes_, "/dev/md0");
  ASSERT_NE(array, nullptr);
  expected.clear();
  for (const char* member : {"vdb1", "vdc1"}) {
    std::ifstream in(std::string("/sys/block/md0/md/dev-") + member + "/offset");
    uint64_t offset = 0;
    ASSERT_TRUE(in >> offset) << member;
    const std::string part = std::string("/dev/") + member;
    const Place place = PartitionPlace(part.substr(0, 8), part);
    Append(expected, place.disk, place.start + offset, array->sector_count);
  }
  // (in whatever order the kernel lists the members)
  std::vector<vol_location> members = md;
  std::sort(members.begin(), members.end(),
            [](const vol_location& a, const vol_location& b) { return a.disk_index < b.disk_index; });
  EXPECT_TRUE(SamePlaces(members, expected)) << Show(md) << " wanted " << Show(expected);
}

TEST_F(InVmStacks, MultipathPairShowsOnce) {
  const UnixVolID* sda = EntryByPath(disks_, "/dev/sda");
  const UnixVolID* sdb = EntryByPath(disks_, "/dev/sdb");
  ASSERT_NE(sda, nullptr);
  ASSERT_NE(sdb, nullptr);
  unsigned shown = 0;
  std::string listing;
  for (const auto& [i, v] : disks_) {
    if (v.sector_count != sda->sector_count) continue;
    listing += v.dev_name + (v.component ? " (component) " : " ");
    if (!v.component) ++shown;
  }
  EXPECT_EQ(shown, 1u) << listing;
  EXPECT_TRUE(sdb->component) << "the second path";
  EXPECT_NE(EntryByPath(disks_, "/dev/mapper/mpatha"), nullptr) << "the map is a disk: " << listing;
}

std::string Narrow(const ConfigNode::Text& text) {
  std::string out;
  for (unsigned short unit : text) out += static_cast<char>(unit);
  return out;
}

std::string DecodeBase64(const std::string& text) {
  const ToolResult r = RunTool({"base64", "-d"}, text);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The text from the group's own block on: what comes before it names the
// command, the host and the time of the backup.
std::string FromGroupBlock(const std::string& backup) {
  const size_t at = backup.find(std::string("\n") + kVg + " {");
  return at == std::string::npos ? std::string() : backup.substr(at + 1);
}

std::vector<const ConfigNode*> Children(const ConfigNode& node, const std::string& name) {
  std::vector<const ConfigNode*> out;
  for (const ConfigNode* child : node.children)
    if (child->name == name) out.push_back(child);
  return out;
}

TEST_F(InVmStacks, RaidConfigurationDescribesTheStacks) {
  std::unique_ptr<ConfigNode> root(orvik::GetRAIDConfig());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->name, "raidconfig");

  // The volume group: both physical volumes, both logical volumes and the
  // group's metadata backup.
  const std::vector<const ConfigNode*> groups = Children(*root, "vg");
  ASSERT_EQ(groups.size(), 1u);
  const ConfigNode& vg = *groups[0];
  EXPECT_EQ(vg.GetTextAttribute("name", ""), kVg);
  const std::string uuids = orvik_test::RunToolOk({"lvm", "pvs", "--noheadings", "-o", "pv_uuid"});
  const std::vector<const ConfigNode*> pvs = Children(vg, "pv");
  EXPECT_EQ(pvs.size(), 2u);
  for (const ConfigNode* pv : pvs) {
    const std::string uuid = pv->GetTextAttribute("uuid", "");
    EXPECT_FALSE(uuid.empty());
    EXPECT_NE(uuids.find(uuid), std::string::npos) << uuid;
    EXPECT_EQ(pv->GetTextAttribute("ref_device", ""), "disk") << pv->GetTextAttribute("device", "");
  }
  std::vector<std::string> lvs;
  for (const ConfigNode* lv : Children(vg, "lv")) {
    lvs.push_back(lv->GetTextAttribute("name", ""));
    EXPECT_EQ(lv->GetU32Attribute("active", 0), 1u);
  }
  EXPECT_EQ(lvs, (std::vector<std::string>{"lin", "str"}));
  const std::vector<const ConfigNode*> backups = Children(vg, "vgcfgbackup");
  ASSERT_EQ(backups.size(), 1u);
  orvik_test::ScratchDir dir;
  const std::string file = dir.Join("backup");
  orvik_test::RunToolOk({"lvm", "vgcfgbackup", "-f", file, kVg});
  std::ifstream in(file);
  std::stringstream written;
  written << in.rdbuf();
  const std::string decoded = DecodeBase64(Narrow(backups[0]->texts.at(0)));
  EXPECT_FALSE(FromGroupBlock(written.str()).empty());
  EXPECT_EQ(FromGroupBlock(decoded), FromGroupBlock(written.str()));

  // The array and its members.
  const std::vector<const ConfigNode*> arrays = Children(*root, "md");
  ASSERT_EQ(arrays.size(), 1u);
  EXPECT_EQ(arrays[0]->GetTextAttribute("name", ""), "/dev/md0");
  EXPECT_EQ(arrays[0]->GetTextAttribute("level", ""), "raid1");
  const std::vector<const ConfigNode*> members = Children(*arrays[0], "device");
  EXPECT_EQ(members.size(), 2u);
  for (const ConfigNode* member : members) EXPECT_EQ(member->GetTextAttribute("ref_device", ""), "disk");

  // The disks: each data node holds exactly the sectors it names.
  const std::vector<const ConfigNode*> disks = Children(*root, "disk");
  std::vector<std::string> devices;
  for (const ConfigNode* disk : disks) {
    const std::string device = disk->GetTextAttribute("device", "");
    devices.push_back(device);
    const uint32_t sector_size = disk->GetU32Attribute("sectorsize", 0);
    ASSERT_EQ(sector_size, 512u) << device;
    const int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << device;
    std::vector<uint64_t> sectors;
    for (const ConfigNode* data : Children(*disk, "data")) {
      const uint64_t sector = std::stoull(data->GetTextAttribute("sector", "0"));
      const uint64_t count = std::stoull(data->GetTextAttribute("size", "0"));
      sectors.push_back(sector);
      std::string bytes(count * sector_size, '\0');
      ASSERT_EQ(pread(fd, &bytes[0], bytes.size(), static_cast<off_t>(sector * sector_size)),
                static_cast<ssize_t>(bytes.size()));
      EXPECT_TRUE(DecodeBase64(Narrow(data->texts.at(0))) == bytes) << device << " sector " << sector;
    }
    close(fd);
    if (device == "/dev/vdb") {
      // The boot record and both records of the extended chain.
      EXPECT_NE(std::find(sectors.begin(), sectors.end(), 0u), sectors.end());
      EXPECT_NE(std::find(sectors.begin(), sectors.end(), 34816u), sectors.end());
      EXPECT_GE(sectors.size(), 3u);
    } else if (device == "/dev/vdc") {
      EXPECT_NE(std::find(sectors.begin(), sectors.end(), 1u), sectors.end()) << "the GPT header";
    }
  }
  std::sort(devices.begin(), devices.end());
  EXPECT_EQ(devices, (std::vector<std::string>{"/dev/vdb", "/dev/vdc"}));
}

TEST_F(InVmStacks, ALogicalVolumeMadeLaterIsEnteredByTheNotifications) {
  // No refresh is asked for: the kernel's events for the new map reach the
  // library's handler, which reads the stacks afresh before it reloads.
  const std::string path = std::string("/dev/mapper/") + kVg + "-late";
  orvik_test::RunToolOk({"lvm", "lvcreate", "-y", "-n", "late", "-L", "4M", kVg});
  bool entered = false;
  for (int i = 0; i < 600 && !entered; ++i) {
    const orvik::VolIDMap volumes = orvik::getVolumes();
    const UnixVolID* vol = EntryByPath(volumes, path);
    entered = vol != nullptr && vol->logical_volume && vol->composite_volume;
    if (!entered) usleep(200 * 1000);
  }
  EXPECT_TRUE(entered) << path << " never entered as a logical volume";
}

}  // namespace
