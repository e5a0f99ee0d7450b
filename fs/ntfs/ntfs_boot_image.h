// The boot images a new NTFS volume carries: this library's own small loader stubs behind the NTFS boot-sector header.
#pragma once

#include <cstdint>

namespace resizer {
namespace ntfs {

// A stored boot image: its bytes and their count. Sector 0 carries the jump
// EB 52 90, the OEM id "NTFS    ", media descriptor 0xF8, drive number 0x80,
// extended signature 0x80 and 0xAA55 at 510; the code from offset 0x54
// prints the loader-missing message and the restart prompt and halts. The
// fields a format sets (sector size, cluster size, geometry, hidden and
// total sectors, MFT places, record and index sizes, serial) are left for it.
struct BootImage {
  const uint8_t* bytes;
  uint32_t length;
};

// The loader kind (3,362 bytes) that a format writes.
BootImage LoaderBootImage();
// The boot-manager kind (4,037 bytes), messages naming "BOOTMGR".
BootImage ManagerBootImage();

}  // namespace ntfs
}  // namespace resizer
