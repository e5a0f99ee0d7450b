// The FAT boot-sector templates: one 512-byte sector image per boot-code kind and width, the FAT32 continuation
// sectors and the shared non-system sector, with the recognition of a volume's kind by comparing its code area.
#pragma once

#include <cstddef>
#include <cstdint>

namespace resizer {
namespace fat {

constexpr uint32_t kBootTemplateBytes = 512;

// The two template sets: FAT16 (also used for FAT12) has its code area from
// byte 62, FAT32 from byte 90.
enum class BootTemplateSet : uint32_t { Fat16 = 0, Fat32 = 1 };

constexpr uint32_t BootCodeStart(BootTemplateSet set) { return set == BootTemplateSet::Fat32 ? 90u : 62u; }

// Kinds (the numbers of resizer::BootCodeKind).
constexpr uint32_t kBootKindNone = 0;
constexpr uint32_t kBootKindDosIoSys = 1;
constexpr uint32_t kBootKindCmldr = 2;
constexpr uint32_t kBootKindNtldr = 3;
constexpr uint32_t kBootKindBootmgr = 4;
constexpr uint32_t kBootKindPtsDos = 5;
constexpr uint32_t kBootKindManagerC = 6;
constexpr uint32_t kBootKindManagerB = 7;
constexpr uint32_t kBootKindManagerA = 8;

// Where a boot manager's 8.3 boot file name sits: 440 for kind 6, 477 for
// kinds 7 and 8, 0 for kinds that carry none.
constexpr uint32_t BootFileNameOffset(uint32_t kind) {
  return kind == kBootKindManagerC ? 440u : (kind == kBootKindManagerA || kind == kBootKindManagerB) ? 477u : 0u;
}

// The default boot file name of the boot-manager kinds.
constexpr const char kDefaultBootFileName[] = "LOADRIX SYS";

// The stored template of `kind` (1 and 3 to 8) of `set`, or nullptr for a
// kind without a stored image of its own (0, 2 and unknown numbers). Every
// template is a whole sector ending in 0x55 0xAA: jump at 0, OEM name at 3,
// zero bytes 11 to the code area start, boot code, names and messages.
const uint8_t* FindBootTemplate(BootTemplateSet set, uint32_t kind);

// Copies the template of `kind` (1 to 8) into the 512 bytes at `destination`;
// kind 2 is the NTLDR template with every "NTLDR" replaced by "CMLDR".
// Returns false, leaving `destination` untouched, for any other kind.
bool CopyBootTemplate(BootTemplateSet set, uint32_t kind, uint8_t* destination);

// Replaces every "NTLDR" in the 512 bytes at `sector` by "CMLDR" (the file
// name and the messages of the NTLDR code become those of CMLDR).
void PatchNtldrToCmldr(uint8_t* sector);

// The kind of a sector 0 (at least 512 bytes) read with the layout of `set`:
// the boot-manager templates by comparing the code area (up to the boot file
// name, which is never compared), else the loader-name search of the code
// area, else 0.
uint32_t DetectBootCodeKind(BootTemplateSet set, const uint8_t* sector);

// The non-system sector written for kind 0, shared by both widths: jump
// E9 A9 01, OEM name "LOADRIX0", the message at 442 and "LOADRIX SYS" at 477;
// its code lies past every parameter-block layout.
const uint8_t* DefaultNonSystemSector();

// The second sectors of the FAT32 IO.SYS, NTLDR and BOOTMGR boot code, each a
// 512-byte image ending in 0x55 0xAA. The IO.SYS one goes to reserved sectors
// 2 and 8, the BOOTMGR one (kind 4) or else the NTLDR one to sector 12.
enum class ContinuationSector : uint32_t { IoSys = 0, Ntldr = 1, Bootmgr = 2 };
const uint8_t* Fat32ContinuationSector(ContinuationSector which);

}  // namespace fat
}  // namespace resizer
