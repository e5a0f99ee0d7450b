// The DOS and Windows paging, hibernation and swap file names that backups of FAT and NTFS leave out.
#include "engine/dos_system_files.h"

#include <cstring>

namespace resizer {
namespace {

// Sorted in strcmp order; the last two are the ones searched with `all` false.
constexpr char kSystemFileNames[21][13] = {
    "386SPART.PAR", "AMIZVSUS.PMF", "DOS DATA.SF",  "GHOST.DTA",    "HIBERFIL.SYS",
    "HIBRN8.DAT",   "HYBERN8",      "NAVSYSL.DAT",  "NAVSYSR.DAT",  "PAGEFILE.SYS",
    "PGPWDE01",     "PM_HIBER.BIN", "PROT_INS.SYS", "SAVE2DSK.BIN", "SAVETO.DSK",
    "SPART.PAR",    "SWAPPER.DAT",  "TOSHIBER.DAT", "VIRTPART.DAT", "VMMHIBER.W9X",
    "WIN386.SWP",
};
constexpr unsigned kNameCount = sizeof(kSystemFileNames) / sizeof(kSystemFileNames[0]);
constexpr unsigned kShortListStart = 19;
constexpr unsigned kMaxUnits = 13;  // 12 characters and the terminator

}  // namespace

bool IsDosSystemFileName(const char* name, bool all) {
  if (name == nullptr) return false;
  unsigned low = all ? 0 : kShortListStart;
  unsigned high = kNameCount;
  while (low < high) {
    unsigned middle = low + (high - low) / 2;
    int order = std::strcmp(name, kSystemFileNames[middle]);
    if (order == 0) return true;
    if (order > 0)
      low = middle + 1;
    else
      high = middle;
  }
  return false;
}

bool IsDosSystemFileNameW(const uint16_t* name, bool all) {
  if (name == nullptr) return false;
  char narrow[kMaxUnits];
  for (unsigned i = 0; i < kMaxUnits; ++i) {
    uint16_t unit = name[i];
    if (unit > 127) return false;
    if (unit >= 'a' && unit <= 'z') unit = static_cast<uint16_t>(unit - 'a' + 'A');
    narrow[i] = static_cast<char>(unit);
    if (unit == 0) return IsDosSystemFileName(narrow, all);
  }
  return false;
}

}  // namespace resizer
