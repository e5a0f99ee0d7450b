// Fuzz target: the parsers of storage-stack tool output, /proc/mdstat and the device-name matching input.
#include <sys/sysmacros.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "devices/probe/component_filters.h"
#include "devices/probe/device_name_matching.h"
#include "devices/probe/dm_probe.h"
#include "devices/probe/lvm_probe.h"
#include "devices/probe/md_probe.h"
#include "devices/probe/multipath_probe.h"

namespace {

// Every map is numbered after its name, so that the holder tree is as deep
// and as wide as the table makes it.
Common::Error NumberByName(const std::string& path, dev_t& device) {
  uint32_t hash = 0;
  for (unsigned char c : path) hash = hash * 31 + c;
  device = makedev(253, hash % 64);
  return Common::Error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  orvik::ParseMdstat(text);
  for (const orvik::DmTableLine& line : orvik::ParseDmTable(text)) orvik::InterpretDmTableLine(line);
  orvik::ParseDmInfoMajorMinor(text);
  orvik::LinearHolder root;
  root.device = makedev(8, 0);
  orvik::FillLinearHolders(orvik::BuildLinearHolderTable(text, NumberByName), root);
  orvik::ParseLvsKernelNumbers(text);
  orvik::ParsePvsListing(text);
  orvik::ParseLvsListing(text);
  orvik::ParsePowermtPaths(text);
  orvik::ParsePowermtNativeNames(text);
  orvik::ParseDmDeviceList(text);
  orvik::ParseDmHolderTableLine(text);
  orvik::ParseMultipathList(text);
  orvik::ParseDmraidSets(text);
  orvik::ParseDmraidMembers(text);
  orvik::ParseDrbdBackingDisk(text);
  orvik::ParseScsiIdOutput(text);
  orvik::ParseVMwareDevices(text);
  orvik::ParseDmDepsReply(data, size);
  const std::vector<orvik::CurrentDisk> disks = {{"/dev/sda", 1000, 512}, {"/dev/sdb", 2000, 512}, {"/dev/sdc", 8, 4096}};
  std::map<std::string, std::string> result;
  std::vector<orvik::DeviceRecord> unmatched;
  orvik::PairDeviceRecords(orvik::ParseDeviceRecords(text), disks, result, unmatched);
  return 0;
}
