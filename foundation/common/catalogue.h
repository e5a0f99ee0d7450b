// The message catalogue: every user-visible text of the library, by fixed index.
#pragma once

#include <atomic>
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
// process. The first text asked for loads the catalogue (EnsureCatalogueLoaded);
// the table is read-only after the load: safe from any thread. An index
// outside the catalogue, an 8-bit entry, or a call made by the load itself
// gives an empty text, never null.
const unsigned short* CatalogueText(unsigned index);

// The 8-bit text of one of the 8-bit entries (kCatalogueAnsiEntries); any other
// index, or a call made by the load itself, gives "".
const char* CatalogueAnsiText(unsigned index);

// Loads the process's catalogue unless it is loaded: the first caller reads
// it, other threads wait for that read to end, and a call made by the load
// itself (an error text raised while it reads) returns at once. A library
// that cannot load its catalogue ends the process with a message on stderr;
// a load that finds no memory for it leaves the texts empty and is tried
// again at the next text. Safe from any thread.
void EnsureCatalogueLoaded();

// The load EnsureCatalogueLoaded runs: the catalogue loader sets it while the
// library loads (before any static constructor of default priority); it does
// the waiting and the once-only itself, and sets g_catalogue_loaded when the
// table is filled. Null (nothing to load) in a program without the loader.
using CatalogueLoad = void (*)();
extern CatalogueLoad g_catalogue_load;
extern std::atomic<bool> g_catalogue_loaded;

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

// The process's entry table, filled by the catalogue loader at the first text
// asked for and emptied at exit; read-only in between.
extern const void* g_catalogue_entries[kCatalogueEntryCount];

}  // namespace Common
