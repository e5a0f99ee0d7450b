// The message catalogue: every user-visible text of the library, by fixed index.
#pragma once

#include <cstdint>

namespace Common {

// The catalogue "orvik.msg" holds exactly this many entries.
constexpr unsigned kCatalogueEntryCount = 345;

// The entries held as 8-bit text ending with a 0 byte; every other entry is
// UTF-16 ending with a 0 unit.
constexpr unsigned kCatalogueAnsiEntries[] = {25, 26, 27, 236, 303, 343};

constexpr bool IsCatalogueAnsiEntry(unsigned index) {
  for (unsigned ansi : kCatalogueAnsiEntries) {
    if (ansi == index) return true;
  }
  return false;
}

// The UTF-16 text of entry `index`, null-terminated, living as long as the
// process. The table is read-only after the load: safe from any thread. An index outside the catalogue, an 8-bit entry, or a call before the
// catalogue is loaded gives an empty text, never null.
const unsigned short* CatalogueText(unsigned index);

// The 8-bit text of one of the 8-bit entries (kCatalogueAnsiEntries); any other
// index, or a call before the catalogue is loaded, gives "".
const char* CatalogueAnsiText(unsigned index);

// The indexes of the entries the library reads.
namespace msg {
constexpr unsigned kCannotLoadLibrary = 15;      // "Cannot load the dynamic library."
constexpr unsigned kCodePageName = 26;           // 8-bit: "windows-850"
constexpr unsigned kAccessDenied = 97;
constexpr unsigned kFileExists = 98;
constexpr unsigned kCanceled = 102;
constexpr unsigned kFileCorrupted = 108;
constexpr unsigned kCreateFileError = 109;
constexpr unsigned kDiskFull = 113;
constexpr unsigned kEndOfFile = 118;
constexpr unsigned kFileNotFound = 135;
constexpr unsigned kDriveNotReady = 137;
constexpr unsigned kOpenFileError = 139;
constexpr unsigned kNotEnoughMemory = 140;
constexpr unsigned kFileReadOnly = 142;
constexpr unsigned kReadFileError = 143;
constexpr unsigned kDeleteFileError = 148;
constexpr unsigned kRenameFileError = 149;
constexpr unsigned kSeekFileError = 151;
constexpr unsigned kNotSupported = 160;
constexpr unsigned kWriteFileError = 162;
}  // namespace msg

// The process's entry table, filled by the catalogue loader while the library
// loads and emptied at exit; read-only in between.
extern const void* g_catalogue_entries[kCatalogueEntryCount];

}  // namespace Common
