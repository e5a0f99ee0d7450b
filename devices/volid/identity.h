// ATA identify data of a unit: gathering through the kernel and cleaning of its text fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class DeviceObject;

namespace orvik {

constexpr size_t kIdentifySize = 512;

// Cleans one text field of identify data in place (bytes begin to end): swaps
// the bytes of every 16-bit word, drops leading blanks and every blank that is
// followed by a blank, a zero byte or the field's end, stops at a zero byte,
// and fills the rest of the field with zero bytes.
void CleanIdentifyField(unsigned char* data, size_t begin, size_t end);

// Cleans the model number (54-93, then byte 93 zeroed), the firmware revision
// (46-53) and the serial number (20-39) of 512 bytes of identify data.
void CleanIdentifyData(unsigned char* data);

// The 16-bit word n of identify data (little-endian).
inline uint16_t IdentifyWord(const unsigned char* data, size_t n) {
  return static_cast<uint16_t>(data[2 * n] | (data[2 * n + 1] << 8));
}

// Asks the unit behind the device for its identify data: the kernel's kept
// copy first, then, for an IDE/SATA unit, IDENTIFY DEVICE, and for a SCSI or
// USB unit an ATA pass-through. Null when none answers. cdrom stops after
// the kernel's copy.
std::unique_ptr<unsigned char[]> GatherIdentity(DeviceObject* device, int32_t iface_type, bool cdrom);

}  // namespace orvik
