// The message catalogue: every user-visible text of the library, by fixed index.
#pragma once

#include <cstdint>
#include <memory>

class i_file;
class si_file;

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

// ---- Loading -------------------------------------------------------------

// The catalogue's string pool: one heap block holding the pool bytes as read.
struct CataloguePool {
  std::unique_ptr<unsigned char[]> bytes;
  uint32_t size = 0;
};

// Opens a resource by name as an input stream positioned at its start, or
// gives null. The catalogue loader reads through the opener held here, which
// is the resource-file access (OpenResourceStream) from load time on; tests
// point it elsewhere to feed the loader their own bytes. Not synchronised:
// change it only while no other thread loads a catalogue.
using ResourceOpener = std::unique_ptr<si_file> (*)(const char* name);
extern ResourceOpener g_catalogue_opener;

// Reads the catalogue resource `name`: the 8-byte header (count, pool size),
// `count` 32-bit offsets, then the pool. Fills `table` (room for
// `expected_count` entries) with pointers into the pool and hands the pool to
// `pool`. True only when the whole catalogue was read and is well formed: the
// count is `expected_count`, the first offset is 0, the resource ends with the
// pool, every offset lies inside the pool and every entry is terminated inside
// it (UTF-16 entries start at even offsets). On false the table is untouched.
bool LoadMessageCatalogue(const char* name, const void** table, unsigned expected_count,
                          CataloguePool& pool);

// Reads exactly `length` bytes. When fewer arrive and the stream holds no error
// yet, the stream's error becomes 0x40002 "The end of the file has been
// reached."; the caller checks the stream's state afterwards.
void ReadExact(i_file& file, void* buffer, uint32_t length);

}  // namespace Common
