// The POSIX restore and backup of one entry with its extended attributes (record type 7).
#pragma once

#include <orvik/export.h>

#include <orvik/control_records.h>

#include <orvik/error.h>

#include <cstdint>
#include <string>
#include <vector>

class file_identifier;
class o_dir;
class posix_dir;
class i_file;
class record_writer;

// Record type 7 is a sequence of items, back to back to the end of the record:
//   0  u16 name length L, including the terminating 0 byte (2 to 256)
//   2  u64 value length V (at most 65536, the system's largest value)
//  10  L bytes of name, 10 + L  V bytes of value
// An entry without extended attributes still gets an empty record 7.
constexpr uint32_t kXAttrHeaderSize = 10;
constexpr uint32_t kXAttrMinNameLength = 2;
constexpr uint32_t kXAttrMaxNameLength = 256;
constexpr uint64_t kXAttrMaxValueLength = 65536;

namespace RestoreHelpers {

// Restores one entry named `name` into `directory` from the request's
// records: the common records, then the extended attributes of record 7.
// A failed file, node or link is removed again.
ORVIK_EXPORT Common::Error PosixRestoreEntry(o_dir* directory, const unsigned short* name, const restore_request& context);

// Backs up one entry of `directory` (the directory itself for a null `id`):
// the common records, then record 7.
ORVIK_EXPORT Common::Error PosixBackupEntry(posix_dir* directory, const file_identifier* id, const backup_request& context);

// The attribute names of `path` (not following a final symbolic link), in
// the order the system lists them.
ORVIK_EXPORT Common::Error ListXAttrNames(const std::string& path, std::vector<std::string>& names);

// Appends one attribute item (header, name, whole value) to `writer`.
ORVIK_EXPORT Common::Error BackupXAttr(const std::string& path, const std::string& name, record_writer& writer,
                          const backup_request& context);

// Reads a value of `value_length` bytes from `record` and sets it on `path`
// with one call (an empty value included).
ORVIK_EXPORT Common::Error RestoreXAttr(const std::string& path, const std::string& name, uint64_t value_length,
                           i_file& record, transfer_callback* callback);

}  // namespace RestoreHelpers
