// The RAID configuration document: volume groups, MD arrays and disks with their partition-table sectors.
#include "devices/probe/raid_config.h"

#include <orvik/maps.h>
#include <orvik/raid_config.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "devices/driver/library_state.h"
#include "devices/probe/config_text.h"
#include "devices/probe/partition_tables.h"
#include "devices/probe/probe_caches.h"
#include "devices/probe/probe_system.h"
#include "foundation/files/buf_ifile.h"

namespace orvik {

namespace {

// The most bytes of a volume group's metadata backup taken into the document.
constexpr size_t kMaxBackupBytes = size_t{64} << 20;

// NOTE: names are looked up exactly as they are stored, by widening, so that
// a path with bytes of 0x80 and above finds its node again.
ConfigNode* FindNamed(const ConfigNode& root, const char* element, const std::string& name) {
  return root.FindChild(element, "name", WidenText(name));
}

// Builds the element of one array with a device child for each member, adding the nodes the
// members stand on to the root on the way. The array itself joins the root only after them, so
// members' own nodes come before it in the document. Returns nullptr when the array's node cannot
// be examined.
ConfigNode* AddMdArray(RaidConfigContext& context, ConfigNode& root, const std::string& array_path,
                       const std::multimap<dev_t, std::string>& members, bool partitionable) {
  const char* element = partitionable ? "mdp" : "md";
  const std::optional<dev_t> number = NodeDeviceNumber(array_path);
  if (!number) return nullptr;
  if (context.done_arrays.count(*number)) return FindNamed(root, element, array_path);
  // Marked before the members are visited, because AddDeviceNode can lead back into this function.
  // A second visit to the same number then ends at the lookup above instead of recursing again.
  context.done_arrays.insert(*number);
  std::unique_ptr<ConfigNode> node(new ConfigNode(element));
  node->SetTextAttribute("name", array_path);
  auto level = md_level_names.find(*number);
  node->SetTextAttribute("level", level == md_level_names.end() ? std::string() : level->second);
  auto range = members.equal_range(*number);
  for (auto it = range.first; it != range.second; ++it) {
    ConfigNode* device = new ConfigNode("device");
    node->AppendChild(device);
    device->SetTextAttribute("device", DeviceDocumentName(context, it->second));
    // A member whose node cannot be added keeps its device name but gets no reference.
    if (ConfigNode* target = AddDeviceNode(context, root, it->second)) SetNodeReference(*device, *target);
  }
  ConfigNode* added = node.release();
  root.AppendChild(added);
  return added;
}

// Goes from device number to volume index, volume record, disk index and disk record. Index 0
// stands for no entry in both maps. The outputs are meaningful only when the result is true, as
// part may be filled before a later step fails.
bool FindDiskOfPartition(dev_t number, UnixVolID& part, UnixVolID& disk) {
  unsigned volume_index = 0, disk_index = 0;
  const UnixVolID key(major(number), minor(number));
  return IndexbyDev(key, VolumesMap, volume_index) && volume_index != 0 &&
         VolIDbyIndex(volume_index, VolumesMap, part) && DiskIndexbyPart(part, disk_index) && disk_index != 0 &&
         VolIDbyIndex(disk_index, DisksMap, disk);
}

}  // namespace

// A reference is the target's element name plus its name attribute, so the target must have its
// name set before this is called.
void SetNodeReference(ConfigNode& node, const ConfigNode& target) {
  node.SetTextAttribute("ref_device", target.name);
  node.SetTextAttribute("ref_name", target.GetTextAttribute("name", ""));
}

// The node must carry its sectorsize already; without one nothing is stored. The size attribute
// counts sectors, not bytes: 1024 bytes at a sector size of 512 are stored as 2. An element
// already present for the same start sector is reused, so the zero sector AddDeviceNode puts at 0
// and a partition-table run read from sector 0 share one element.
void StoreSectorData(ConfigNode& node, uint64_t sector, const unsigned char* bytes, size_t count) {
  const uint32_t sector_size = node.GetU32Attribute("sectorsize", 0);
  if (sector_size == 0) return;
  ConfigNode* data = node.FindChildByNumber("data", "sector", sector);
  if (!data) {
    data = new ConfigNode("data");
    data->SetU64Attribute("sector", sector);
    node.AppendChild(data);
  }
  data->SetU64Attribute("size", count / sector_size);
  buf_ifile<unsigned char> stream(bytes, static_cast<uint32_t>(count), false);
  data->ReadBase64Text(stream);
}

// Members of mdp_members' key set, the partitionable arrays, keep their path; other disks get a
// numbered placeholder. With the counter at 2, a new path becomes "$disk(2)" and the next one
// "$disk(3)". The result is remembered per path, so every element that mentions the disk uses the
// same name.
std::string DiskDocumentName(RaidConfigContext& context, const std::string& path) {
  auto known = context.names.find(path);
  if (known != context.names.end()) return known->second;
  std::string name;
  const std::optional<dev_t> number = NodeDeviceNumber(path);
  if (number && mdp_members.count(*number)) {
    name = path;
  } else {
    name = "$disk(" + std::to_string(context.disk_counter) + ")";
    ++context.disk_counter;
  }
  context.names[path] = name;
  return name;
}

std::string PartitionDocumentName(RaidConfigContext& context, const std::string& path) {
  auto known = context.names.find(path);
  if (known != context.names.end()) return known->second;
  std::string name = path;
  UnixVolID part, disk;
  const std::optional<dev_t> number = NodeDeviceNumber(path);
  // The disk's name must be a true prefix of the path for the rest to be taken as the partition's
  // suffix. If "/dev/sda" is known as "$disk(0)", then "/dev/sda3" becomes "$disk(0)3". Otherwise
  // the partition keeps its path.
  if (number && FindDiskOfPartition(*number, part, disk) && path.size() > disk.dev_name.size() &&
      path.compare(0, disk.dev_name.size(), disk.dev_name) == 0) {
    name = DiskDocumentName(context, disk.dev_name) + path.substr(disk.dev_name.size());
  }
  context.names[path] = name;
  return name;
}

// Being listed in VolumesMap decides between the partition and the disk form. A path that is not
// listed is named as a disk, which may use up a number.
std::string DeviceDocumentName(RaidConfigContext& context, const std::string& path) {
  UnixVolID key;
  key.dev_name = path;
  unsigned index = 0;
  if (IndexbyDevName(key, VolumesMap, index) && index != 0) return PartitionDocumentName(context, path);
  return DiskDocumentName(context, path);
}

ConfigNode* AddMdNode(RaidConfigContext& context, ConfigNode& root, const std::string& array_path) {
  return AddMdArray(context, root, array_path, md_members, false);
}

ConfigNode* AddMdpNode(RaidConfigContext& context, ConfigNode& root, const std::string& array_path) {
  ConfigNode* node = AddMdArray(context, root, array_path, mdp_members, true);
  // Set here because StoreSectorData ignores a node without a sector size, and partition tables
  // may later be stored in this element.
  if (node) node->SetU32Attribute("sectorsize", 512);
  return node;
}

// Adds whatever the device stands on and returns the element to refer to, which may belong to
// something larger: the volume group for a logical volume, the whole disk for a partition. Active
// volumes and arrays are tried before the disk and partition maps. With nullptr the callers simply
// write no reference.
ConfigNode* AddDeviceNode(RaidConfigContext& context, ConfigNode& root, const std::string& path) {
  const std::optional<dev_t> number = NodeDeviceNumber(path);
  if (!number) return nullptr;
  auto active = context.active_volumes.find(*number);
  if (active != context.active_volumes.end()) return AddLogicalVolume(context, root, active->second->vg, active->second->name);
  if (md_members.count(*number)) return AddMdNode(context, root, path);
  if (mdp_members.count(*number)) return AddMdpNode(context, root, path);
  const UnixVolID key(major(*number), minor(*number));
  unsigned disk_index = 0;
  if (!IndexbyDev(key, DisksMap, disk_index) || disk_index == 0) {
    UnixVolID part, disk;
    if (!FindDiskOfPartition(*number, part, disk)) return nullptr;
    const dev_t disk_number = makedev(disk.major, disk.minor);
    if (!context.done_disks.count(disk_number)) {
      // Marked before the disk is added, so its partition tables are captured for the first of its
      // partitions only. Later partitions take the lookup below.
      context.done_disks.insert(disk_number);
      ConfigNode* node = AddDeviceNode(context, root, disk.dev_name);
      if (!node) return nullptr;
      return CapturePartitionTables(context, root, disk) ? node : nullptr;
    }
    return FindNamed(root, "disk", DiskDocumentName(context, disk.dev_name));
  }
  const std::string name = DiskDocumentName(context, path);
  if (FindNamed(root, "disk", name)) return nullptr;
  UnixVolID disk;
  if (!VolIDbyIndex(disk_index, DisksMap, disk)) return nullptr;
  ConfigNode* node = new ConfigNode("disk");
  root.AppendChild(node);
  node->SetTextAttribute("name", name);
  node->SetU32Attribute("sectorsize", disk.GetSectorSize());
  node->SetU64Attribute("size", disk.sector_count);
  node->SetTextAttribute("device", path);
  const uint32_t sector_size = disk.GetSectorSize();
  if (sector_size > 0 && sector_size <= 65536) {
    // A zero-filled sector 0 gives the disk an element for that sector even when no partition
    // table is ever captured for it.
    std::vector<unsigned char> zero(sector_size, 0);
    StoreSectorData(*node, 0, zero.data(), zero.size());
  }
  return node;
}

bool CapturePartitionTables(RaidConfigContext& context, ConfigNode& root, UnixVolID& disk) {
  const dev_t number = makedev(disk.major, disk.minor);
  // The element and the name have to match what AddDeviceNode created: "mdp" with the array's
  // path, or "disk" with its numbered name. The node must therefore be in the root before this
  // call.
  const char* element = mdp_members.count(number) ? "mdp" : "disk";
  ConfigNode* node = FindNamed(root, element, DiskDocumentName(context, disk.dev_name));
  if (!node) return false;
  const uint32_t sector_size = disk.GetSectorSize();
  if (sector_size < 512 || sector_size > 65536) return false;
  std::vector<SectorRun> runs;
  // The reader holds the disk by reference and works through its OpInt, so it may be used only
  // while the disk record lives.
  const SectorReader read = [&disk](uint64_t sector, uint64_t count, unsigned char* out) {
    return disk.OpInt(Fdisk::DiskOp::Read, sector, out, count).GetCode() == 0;
  };
  const PartitionTableStatus status = ReadPartitionTables(disk.sector_count, sector_size, read, runs);
  // The sectors were read through the disk's own record: its device is the
  // one to close again.
  disk.ReleaseResources();
  if (status == PartitionTableStatus::kNotSane || (status == PartitionTableStatus::kReadFailed && runs.empty()))
    return false;
  // Runs collected before a read failure are stored too, though the function then returns false.
  // Only a complete, sane read returns true.
  for (const SectorRun& run : runs) StoreSectorData(*node, run.sector, run.bytes.data(), run.bytes.size());
  return status == PartitionTableStatus::kOk;
}

// A physical volume whose path cannot be examined is left out of the group. Its device may itself
// be a logical volume or an array, so AddDeviceNode can add further groups and arrays to the root
// from here.
void AddPhysicalVolume(RaidConfigContext& context, ConfigNode& root, ConfigNode& vg_node,
                       const PhysicalVolumeRecord& pv) {
  if (!NodeDeviceNumber(pv.path)) return;
  std::unique_ptr<ConfigNode> node(new ConfigNode("pv"));
  node->SetTextAttribute("uuid", pv.uuid);
  node->SetTextAttribute("device", DeviceDocumentName(context, pv.path));
  if (ConfigNode* target = AddDeviceNode(context, root, pv.path)) SetNodeReference(*node, *target);
  vg_node.AppendChild(node.release());
}

ConfigNode* AddVolumeGroup(RaidConfigContext& context, ConfigNode& root, const std::string& vg) {
  if (ConfigNode* existing = FindNamed(root, "vg", vg)) return existing;
  ConfigNode* node = new ConfigNode("vg");
  node->SetTextAttribute("name", vg);
  // Attached before its physical volumes are added, so a path that leads back to this group finds
  // the element by name and does not build it twice.
  root.AppendChild(node);
  auto range = context.volumes_by_group.equal_range(vg);
  for (auto it = range.first; it != range.second; ++it) AddPhysicalVolume(context, root, *node, *it->second);
  char temp[] = "/tmp/vgcfgXXXXXX";
  const int fd = mkstemp(temp);
  if (fd < 0) return nullptr;
  // mkstemp is used to create a unique name; the tool writes to the file by that name, so the
  // descriptor is not needed. From here on, each way out has to unlink the file.
  close(fd);
  // The group name and the file reach the tool as single arguments.
  if (RunToolStatus({context.lvm_tool, "vgcfgbackup", "-f", temp, vg}) != 0) {
    unlink(temp);
    return nullptr;
  }
  struct stat st;
  if (stat(temp, &st) != 0) {
    unlink(temp);
    return nullptr;
  }
  ConfigNode* backup = new ConfigNode("vgcfgbackup");
  node->AppendChild(backup);
  std::string content;
  if (FILE* file = fopen(temp, "re")) {
    char buffer[4096];
    size_t got;
    while (content.size() < kMaxBackupBytes && (got = fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, got);
    fclose(file);
    buf_ifile<unsigned char> stream(reinterpret_cast<const unsigned char*>(content.data()),
                                    static_cast<uint32_t>(content.size()), false);
    backup->ReadBase64Text(stream);
  }
  unlink(temp);
  return node;
}

// Returns the group's element, not the one of the volume, so a device lying on a logical volume
// refers to its "vg". A repeated call adds nothing and looks the group up again.
ConfigNode* AddLogicalVolume(RaidConfigContext& context, ConfigNode& root, const std::string& vg, const std::string& lv) {
  const LogicalVolumeKey key(vg, lv);
  if (context.done_volumes.count(key)) return FindNamed(root, "vg", vg);
  // Marked before the group is built, because the group's physical volumes can lead back to this
  // same volume.
  context.done_volumes.insert(key);
  auto record = context.logical_volumes.find(key);
  if (record == context.logical_volumes.end()) return nullptr;
  ConfigNode* vg_node = AddVolumeGroup(context, root, vg);
  if (!vg_node) return nullptr;
  ConfigNode* node = new ConfigNode("lv");
  node->SetTextAttribute("name", lv);
  node->SetU32Attribute("active", record->second.active ? 1 : 0);
  vg_node->AppendChild(node);
  return vg_node;
}

// The returned tree is the caller's to delete; nullptr means the context was not valid. Volumes
// come first, then the arrays, and whatever was already added beneath a volume is not added again,
// thanks to the context's done sets.
ConfigNode* BuildRaidConfig(RaidConfigContext& context) {
  if (!context.valid) return nullptr;
  ConfigNode* root = new ConfigNode("raidconfig");
  root->SetTextAttribute("version", "1.0");
  for (const auto& volume : context.logical_volumes) AddLogicalVolume(context, *root, volume.second.vg, volume.second.name);
  // The loop runs over a copy, so its iterators do not depend on the shared cache staying
  // unchanged.
  const std::map<dev_t, std::string> arrays = md_paths;
  for (const auto& array : arrays) AddMdNode(context, *root, array.second);
  const std::map<dev_t, std::string> partitionable = mdp_paths;
  for (const auto& array : partitionable) AddMdpNode(context, *root, array.second);
  return root;
}

ConfigNode* GetRAIDConfig() {
  // The caches and maps stay as they are for the whole build.
  Common::MutexGuard guard(LibraryMutex);
  // Declared after the guard, so the context is both built and destroyed while the mutex is held.
  RaidConfigContext context;
  return BuildRaidConfig(context);
}

}  // namespace orvik
