// The FAT boot-sector templates, built once from their layouts, and the recognition of a sector's boot-code kind.
//
// Every template is this library's own: a jump, the OEM name, a zero
// parameter block, and a short real-mode routine that prints the template's
// messages through the video BIOS (int 10h, function 0Eh), waits for a key
// (int 16h) and restarts the machine (int 19h, or a far jump to FFFF:0000,
// cold or warm). The routine is position independent (it finds its strings
// from the address a call pushes, with DS = CS), so it runs whether the BIOS
// enters it at 0000:7C00 or 07C0:0000.
//
// Layout of a template (offsets in the sector):
//   0     jump to the code (EB xx 90, or E9 xx xx for the non-system sector)
//   3     OEM name, 8 bytes
//   11    parameter block, zero (filled by the writers)
//   c     code area: c = 62 (FAT16 set) or 90 (FAT32 set); the boot-manager
//         and PTS-DOS templates keep 6 bytes of loader data 10 00 01 00 00 7E
//         at c and start their code at c + 6
//   ...   loader names and messages at fixed offsets, other messages placed
//         after the code
//   510   0x55 0xAA
#include "fs/fat/fat_boot_templates.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "fs/fat/fat_structures.h"

namespace resizer {
namespace fat {

namespace {

using Sector = std::array<uint8_t, kBootTemplateBytes>;

// How the routine restarts the machine once a key was pressed.
enum class Restart { Bootstrap, ColdJump, WarmJump };

// A string of a template: at a fixed offset (at != 0) or placed after the
// code. Printed strings are shown by the routine in their order and end in
// a NUL (placed ones in CR LF and a NUL); placed strings always end in a NUL;
// fixed names that are not printed (8.3 fields) have none.
struct Text {
  uint32_t at;
  const char* bytes;
  bool printed;
};

struct Layout {
  uint8_t jump[3];
  const char* oem;
  uint32_t code_area;  // c
  bool loader_data;    // 6 bytes at c, code from c + 6
  Restart restart;
  std::vector<Text> texts;
};

const char kNonSystem[] = "Non-system disk, press any key...";
const uint8_t kLoaderData[6] = {0x10, 0x00, 0x01, 0x00, 0x00, 0x7E};

// Emits the routine at `code` and the strings; returns false when anything
// overlaps or runs past byte 509 (a fault of the layouts, caught by the
// tests that build every template).
bool Emit(Sector& s, uint32_t code, const Layout& layout) {
  std::vector<bool> taken(kBootTemplateBytes, false);
  auto claim = [&](uint32_t from, uint32_t n) {
    if (from + n > 510) return false;
    for (uint32_t i = from; i < from + n; ++i) {
      if (taken[i]) return false;
      taken[i] = true;
    }
    return true;
  };
  claim(0, code);  // jump, OEM name, parameter block, loader data
  for (const Text& t : layout.texts) {
    if (t.at == 0) continue;
    const uint32_t n = static_cast<uint32_t>(std::strlen(t.bytes)) + (t.printed ? 1 : 0);
    if (!claim(t.at, n)) return false;
    std::memcpy(&s[t.at], t.bytes, n);
  }

  std::vector<uint8_t> c;
  auto put = [&c](std::initializer_list<uint8_t> bytes) { c.insert(c.end(), bytes); };
  auto put16 = [&c](uint32_t v) {
    c.push_back(static_cast<uint8_t>(v));
    c.push_back(static_cast<uint8_t>(v >> 8));
  };
  put({0xFA, 0x31, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0xFB});  // cli; xor ax,ax; mov ss,ax; mov sp,7C00h; sti
  put({0x0E, 0x1F, 0xFC});                                      // push cs; pop ds; cld
  put({0xE8, 0x00, 0x00});                                      // call here
  const uint32_t here = code + static_cast<uint32_t>(c.size());
  put({0x5E});  // here: pop si
  struct Fixup {
    size_t add_at;   // imm16 of add si
    size_t call_at;  // rel16 of call print
    uint32_t text;   // index in layout.texts
  };
  std::vector<Fixup> fixups;
  for (uint32_t i = 0; i < layout.texts.size(); ++i) {
    if (!layout.texts[i].printed) continue;
    put({0x56, 0x81, 0xC6});  // push si; add si, imm16
    const size_t add_at = c.size();
    put16(0);
    put({0xE8});  // call print
    const size_t call_at = c.size();
    put16(0);
    put({0x5E});  // pop si
    fixups.push_back({add_at, call_at, i});
  }
  put({0x30, 0xE4, 0xCD, 0x16});  // xor ah,ah; int 16h
  switch (layout.restart) {
    case Restart::Bootstrap:
      put({0xCD, 0x19});  // int 19h
      break;
    case Restart::WarmJump:
      put({0xB8, 0x40, 0x00, 0x8E, 0xD8});              // mov ax,40h; mov ds,ax
      put({0xC7, 0x06, 0x72, 0x00, 0x34, 0x12});        // mov word [72h],1234h
      [[fallthrough]];
    case Restart::ColdJump:
      put({0xEA, 0x00, 0x00, 0xFF, 0xFF});  // jmp FFFF:0000
      break;
  }
  put({0xF4, 0xEB, 0xFD});  // hlt; jmp to the hlt
  const uint32_t print = code + static_cast<uint32_t>(c.size());
  // print: lodsb; test al,al; jz done; mov ah,0Eh; mov bx,7; int 10h; jmp print; done: ret
  put({0xAC, 0x84, 0xC0, 0x74, 0x09, 0xB4, 0x0E, 0xBB, 0x07, 0x00, 0xCD, 0x10, 0xEB, 0xF2, 0xC3});
  if (!claim(code, static_cast<uint32_t>(c.size()))) return false;

  // Placed strings follow the code.
  std::vector<uint32_t> offsets(layout.texts.size());
  uint32_t next = code + static_cast<uint32_t>(c.size());
  for (uint32_t i = 0; i < layout.texts.size(); ++i) {
    const Text& t = layout.texts[i];
    if (t.at != 0) {
      offsets[i] = t.at;
      continue;
    }
    std::string bytes = t.bytes;
    if (t.printed) bytes += "\r\n";
    const uint32_t n = static_cast<uint32_t>(bytes.size()) + 1;
    if (!claim(next, n)) return false;
    std::memcpy(&s[next], bytes.c_str(), n);
    offsets[i] = next;
    next += n;
  }
  for (const Fixup& f : fixups) {
    const uint32_t delta = offsets[f.text] - here;
    c[f.add_at] = static_cast<uint8_t>(delta);
    c[f.add_at + 1] = static_cast<uint8_t>(delta >> 8);
    const uint32_t rel = (print - (code + static_cast<uint32_t>(f.call_at) + 2)) & 0xFFFF;
    c[f.call_at] = static_cast<uint8_t>(rel);
    c[f.call_at + 1] = static_cast<uint8_t>(rel >> 8);
  }
  std::memcpy(&s[code], c.data(), c.size());
  return true;
}

Sector Build(const Layout& layout) {
  Sector s{};
  std::memcpy(&s[0], layout.jump, 3);
  std::memcpy(&s[3], layout.oem, 8);
  uint32_t code = layout.code_area;
  if (layout.loader_data) {
    std::memcpy(&s[code], kLoaderData, sizeof kLoaderData);
    code += sizeof kLoaderData;
  }
  if (!Emit(s, code, layout)) s.fill(0);  // a broken layout: no signature, seen by the tests
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

// The layout of `kind` in `set` (kinds 1 and 3 to 8).
Layout LayoutOf(BootTemplateSet set, uint32_t kind) {
  const bool wide = set == BootTemplateSet::Fat32;
  const uint32_t c = BootCodeStart(set);
  const uint8_t manager_jump = wide ? 0x5E : 0x42;  // to c + 6
  const uint8_t plain_jump = wide ? 0x58 : 0x3C;    // to c
  switch (kind) {
    case kBootKindManagerA:
    case kBootKindManagerB:
      return {{0xEB, manager_jump, 0x90},
              "LOADRIX0",
              c,
              true,
              kind == kBootKindManagerA ? Restart::Bootstrap : Restart::ColdJump,
              {{442, kNonSystem, true}, {477, kDefaultBootFileName, false}}};
    case kBootKindManagerC:
      return {{0xEB, manager_jump, 0x90},
              "LOADRIX0",
              c,
              true,
              Restart::Bootstrap,
              {{440, kDefaultBootFileName, false}, {452, kNonSystem, true}}};
    case kBootKindPtsDos:
      return {{0xEB, manager_jump, 0x90},
              "PTSDOS70",
              c,
              true,
              Restart::WarmJump,
              {{440, "PTSDOS  SYS", false}, {452, kNonSystem, true}}};
    case kBootKindDosIoSys: {
      Layout l{{0xEB, plain_jump, 0x90},
               "MSWIN4.1",
               c,
               false,
               Restart::Bootstrap,
               {{0, "Invalid system disk", true},
                {0, "Disk I/O error", false},
                {0, "Replace the disk, and then press any key", true},
                {472, "IO      SYSMSDOS   SYS", false}}};
      if (wide) l.texts.push_back({497, "WINBOOT SYS", false});
      return l;
    }
    case kBootKindNtldr:
      return {{0xEB, plain_jump, 0x90},
              "MSWIN4.1",
              c,
              false,
              Restart::Bootstrap,
              {{wide ? 368u : 417u, "NTLDR      ", false},
               {0, "NTLDR is missing", true},
               {0, "Disk error", false},
               {0, "Press any key to restart", true}}};
    case kBootKindBootmgr:
      return {{0xEB, plain_jump, 0x90},
              "MSDOS5.0",
              c,
              false,
              Restart::Bootstrap,
              {{wide ? 361u : 417u, "BOOTMGR    ", false},
               {0, "BOOTMGR is missing", true},
               {0, "Disk error", false},
               {0, "Press any key to restart", true}}};
    default:
      return {};
  }
}

// Templates by [set][kind]; kinds 0 and 2 stay empty.
struct TemplateStore {
  Sector sectors[2][9];
  bool present[2][9] = {};
  Sector non_system;
  Sector continuation[3];

  TemplateStore() {
    for (uint32_t set = 0; set < 2; ++set) {
      for (uint32_t kind = 1; kind <= 8; ++kind) {
        if (kind == kBootKindCmldr) continue;
        sectors[set][kind] = Build(LayoutOf(static_cast<BootTemplateSet>(set), kind));
        present[set][kind] = true;
      }
    }
    // The non-system sector: E9 A9 01 enters at 428, which jumps on to the
    // routine placed after the FAT32 parameter block (byte 90).
    non_system = Build({{0xE9, 0xA9, 0x01},
                        "LOADRIX0",
                        90,
                        false,
                        Restart::Bootstrap,
                        {{428, "\xE9\xAB\xFE", false},  // jmp near 90 (90 - 431 = FEABh)
                         {442, kNonSystem, true},
                         {477, kDefaultBootFileName, false}}});
    // Continuation sectors: the routine from byte 0, with the loader's names.
    continuation[0] = BuildContinuation({{0, "Invalid system disk", true},
                                         {0, "Replace the disk, and then press any key", true},
                                         {472, "IO      SYSMSDOS   SYS", false},
                                         {497, "WINBOOT SYS", false}});
    continuation[1] = BuildContinuation(
        {{0, "NTLDR is missing", true}, {0, "Press any key to restart", true}, {368, "NTLDR      ", false}});
    continuation[2] = BuildContinuation(
        {{0, "BOOTMGR is missing", true}, {0, "Press any key to restart", true}, {361, "BOOTMGR    ", false}});
  }

  static Sector BuildContinuation(std::vector<Text> texts) {
    Sector s{};
    Layout l{{0, 0, 0}, nullptr, 0, false, Restart::Bootstrap, std::move(texts)};
    if (!Emit(s, 0, l)) s.fill(0);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
  }
};

const TemplateStore& Store() {
  static const TemplateStore store;
  return store;
}

}  // namespace

const uint8_t* FindBootTemplate(BootTemplateSet set, uint32_t kind) {
  const uint32_t s = static_cast<uint32_t>(set);
  if (s > 1 || kind > 8 || !Store().present[s][kind]) return nullptr;
  return Store().sectors[s][kind].data();
}

bool CopyBootTemplate(BootTemplateSet set, uint32_t kind, uint8_t* destination) {
  const uint8_t* source = FindBootTemplate(set, kind == kBootKindCmldr ? kBootKindNtldr : kind);
  if (source == nullptr) return false;
  std::memcpy(destination, source, kBootTemplateBytes);
  if (kind == kBootKindCmldr) PatchNtldrToCmldr(destination);
  return true;
}

void PatchNtldrToCmldr(uint8_t* sector) {
  for (uint32_t i = 0; i + 5 <= kBootTemplateBytes; ++i)
    if (std::memcmp(sector + i, "NTLDR", 5) == 0) std::memcpy(sector + i, "CM", 2);
}

uint32_t DetectBootCodeKind(BootTemplateSet set, const uint8_t* sector) {
  const uint32_t c = BootCodeStart(set);
  const auto same = [&](uint32_t kind, uint32_t last) {
    const uint8_t* t = FindBootTemplate(set, kind);
    return std::memcmp(sector + c, t + c, last + 1 - c) == 0;
  };
  if (same(kBootKindManagerA, 476)) return kBootKindManagerA;
  if (same(kBootKindManagerB, 476)) return kBootKindManagerB;
  if (same(kBootKindManagerC, 439)) return kBootKindManagerC;
  return FindBootLoaderName(sector + c, 510 - c);
}

const uint8_t* DefaultNonSystemSector() { return Store().non_system.data(); }

const uint8_t* Fat32ContinuationSector(ContinuationSector which) {
  return Store().continuation[std::min<uint32_t>(static_cast<uint32_t>(which), 2)].data();
}

}  // namespace fat
}  // namespace resizer
