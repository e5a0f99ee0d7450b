// Fuzz target: the device layer's decoders of outside bytes (configuration sector, partition table, identify data, numbers, statistics lines).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "devices/volid/identification_parse.h"
#include "devices/volid/identity.h"
#include "devices/volid/virtual_disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvik::VirtualDiskHeader header;
  std::vector<orvik::VirtualDiskEntry> entries;
  orvik::ParseVirtualDiskHeader(data, size, header, entries);

  std::vector<unsigned char> sector(512, 0);
  memcpy(sector.data(), data, size < 512 ? size : 512);
  (void)orvik::GeometryFromMbr(sector.data());
  (void)orvik::SectorSizesFromIdentify(sector.data());
  (void)orvik::AtaInterfaceFromIdentify(sector.data());
  (void)orvik::SectorSizesFromReadCapacity(sector.data());
  orvik::CleanIdentifyData(sector.data());

  const std::string text(reinterpret_cast<const char*>(data), size);
  uint64_t value = 0;
  orvik::ParseNumber(value, text, 10);
  orvik::ParseNumber(value, text, 16);
  (void)orvik::WriteCountFromStatsLine(text.c_str(), 7, 0);
  orvik::ControllerAddress address;
  orvik::ParseDevfsAddress(text, address);
  (void)orvik::IsAdvancedFormatModel(text);
  (void)orvik::CollapseBlanks(data, size);
  return 0;
}
