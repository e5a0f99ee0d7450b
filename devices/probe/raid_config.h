// Building the RAID configuration document from the LVM inventory, the MD caches and the maps.
#pragma once

#include <string>

#include <orvik/config_node.h>

#include "devices/probe/lvm_probe.h"

class UnixVolID;

namespace orvik {

// The steps of GetRAIDConfig, over one context. Each returns the node it made
// or found, or null.
ConfigNode* BuildRaidConfig(RaidConfigContext& context);
ConfigNode* AddLogicalVolume(RaidConfigContext& context, ConfigNode& root, const std::string& vg, const std::string& lv);
ConfigNode* AddVolumeGroup(RaidConfigContext& context, ConfigNode& root, const std::string& vg);
void AddPhysicalVolume(RaidConfigContext& context, ConfigNode& root, ConfigNode& vg_node,
                       const PhysicalVolumeRecord& pv);
ConfigNode* AddMdNode(RaidConfigContext& context, ConfigNode& root, const std::string& array_path);
ConfigNode* AddMdpNode(RaidConfigContext& context, ConfigNode& root, const std::string& array_path);
ConfigNode* AddDeviceNode(RaidConfigContext& context, ConfigNode& root, const std::string& path);

std::string DiskDocumentName(RaidConfigContext& context, const std::string& path);
std::string PartitionDocumentName(RaidConfigContext& context, const std::string& path);
std::string DeviceDocumentName(RaidConfigContext& context, const std::string& path);

void SetNodeReference(ConfigNode& node, const ConfigNode& target);
// Reads the disk's partition-table sectors into "data" children of its node.
bool CapturePartitionTables(RaidConfigContext& context, ConfigNode& root, UnixVolID& disk);
// Stores bytes (a whole number of the node's "sectorsize" sectors) as the
// base64 text of the node's "data" child for the first sector.
void StoreSectorData(ConfigNode& node, uint64_t sector, const unsigned char* bytes, size_t count);

}  // namespace orvik
