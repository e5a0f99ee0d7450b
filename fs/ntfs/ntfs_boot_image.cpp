// The two stored NTFS boot images, built once from the header fields, a 41-byte real-mode stub and the messages.
#include "fs/ntfs/ntfs_boot_image.h"

#include "fs/ntfs/ntfs_structures.h"

#include <cstring>
#include <string>
#include <vector>

namespace resizer {
namespace ntfs {

namespace {

// Real-mode code placed at 0x54 and run at 0000:7C00. Offsets are relative
// to the sector; the two message addresses are patched in at 0x60 and 0x66.
//   54 cli; xor ax,ax; mov ss,ax; mov sp,7C00h; mov ds,ax; sti
//   5F mov si,missing;  62 call print
//   65 mov si,restart;  68 call print
//   6B hlt;             6C jmp 6B
//   6E print: lodsb; test al,al; jz 7C; mov ah,0Eh; mov bx,7; int 10h; jmp 6E
//   7C ret
const uint8_t kStub[] = {0xFA, 0x33, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0x8E, 0xD8, 0xFB, 0xBE, 0x00, 0x00,
                         0xE8, 0x09, 0x00, 0xBE, 0x00, 0x00, 0xE8, 0x03, 0x00, 0xF4, 0xEB, 0xFD, 0xAC, 0x84,
                         0xC0, 0x74, 0x09, 0xB4, 0x0E, 0xBB, 0x07, 0x00, 0xCD, 0x10, 0xEB, 0xF2, 0xC3};
static_assert(sizeof(kStub) == 0x7D - 0x54, "stub layout");
constexpr uint32_t kCodeOffset = 0x54, kMessagesOffset = 0x180;

std::vector<uint8_t> Build(uint32_t length, const char* loader) {
  std::vector<uint8_t> image(length, 0);
  uint8_t* b = image.data();
  const uint8_t jump[] = {0xEB, 0x52, 0x90};
  std::memcpy(b, jump, 3);
  std::memcpy(b + 3, "NTFS    ", 8);
  PutLe16(b + 11, 512);
  b[13] = 8;
  b[21] = 0xF8;   // media descriptor
  PutLe16(b + 24, 63);
  PutLe16(b + 26, 255);
  b[36] = 0x80;   // drive number
  b[38] = 0x80;   // extended signature
  b[64] = 0xF6;   // 1 KiB records
  b[68] = 1;      // index blocks of one cluster
  std::memcpy(b + kCodeOffset, kStub, sizeof(kStub));
  // The messages, each behind a line break and zero-terminated.
  const std::string messages[] = {"\r\nDisk read error", std::string("\r\n") + loader + " missing",
                                  std::string("\r\n") + loader + " compressed",
                                  "\r\nPress Ctrl+Alt+Del to restart\r\n"};
  uint32_t at = kMessagesOffset, missing = 0, restart = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (i == 1) missing = at;
    if (i == 3) restart = at;
    std::memcpy(b + at, messages[i].c_str(), messages[i].size() + 1);
    at += static_cast<uint32_t>(messages[i].size() + 1);
  }
  PutLe16(b + 0x60, static_cast<uint16_t>(0x7C00 + missing));
  PutLe16(b + 0x66, static_cast<uint16_t>(0x7C00 + restart));
  PutLe16(b + 510, 0xAA55);
  // The loader's name in UTF-16 at the start of the second sector.
  for (size_t i = 0; loader[i] != 0; ++i) PutLe16(b + 512 + 2 * i, static_cast<uint8_t>(loader[i]));
  return image;
}

}  // namespace

BootImage LoaderBootImage() {
  static const std::vector<uint8_t> image = Build(3362, "NTLDR");
  return {image.data(), static_cast<uint32_t>(image.size())};
}

BootImage ManagerBootImage() {
  static const std::vector<uint8_t> image = Build(4037, "BOOTMGR");
  return {image.data(), static_cast<uint32_t>(image.size())};
}

}  // namespace ntfs
}  // namespace resizer
