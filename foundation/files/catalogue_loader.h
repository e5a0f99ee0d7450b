// The message catalogue's loader: reading "orvik.msg" from a resource stream into the entry table.
#pragma once

#include "foundation/files/file_object.h"

#include <cstdint>
#include <memory>

namespace Common {

// The catalogue's string pool: one heap block holding the pool bytes as read.
struct CataloguePool {
  std::unique_ptr<unsigned char[]> bytes;
  uint32_t size = 0;
};

// Opens a resource by name as an input stream positioned at its start, or
// gives null. LoadMessageCatalogue reads through the opener held here, which
// is the resource-file access (OpenResourceStream) unless tests point it
// elsewhere to feed the loader their own bytes; the process's own catalogue is
// always read from the resource file. Not synchronised: change it only while
// no other thread calls LoadMessageCatalogue.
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

}  // namespace Common
