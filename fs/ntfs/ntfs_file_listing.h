// NTFS file listing: the entry record handed to a traversal callback, built from an $I30 entry and, on request, the file's own record.
#pragma once

#include "foundation/files/entry_info.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_processor.h"

#include <cstdint>

namespace resizer {

// ---------------------------------------------------------------------------
// NtfsFileInfo
//
// One directory entry of a listing. The path, name and key pointers live in
// the lister's buffers: valid only during the callback. Sizes, times and the
// link count come from the file's own record ($STANDARD_INFORMATION, the
// unnamed $DATA, the header), read through the lister's record cursor on the
// first request; when that record cannot be read they fall back to the
// $FILE_NAME copy in the index, which can be stale. Times are signed
// milliseconds since 1970 (times before 1970 are negative). Attributes, the
// hidden flag and the entry type come from the index key.
// Used by one thread at a time; lives for one callback.
// ---------------------------------------------------------------------------
class NtfsFileInfo final : public BackupFileInfo {
 public:
  // `dos_key` is the key of the same file's DOS-namespace entry beside it, or null.
  NtfsFileInfo(ntfs::FileReference reference, const uint16_t* path, const uint16_t* name, const uint8_t* key,
              const uint8_t* dos_key, FileRecord& cursor, uint64_t context);
  ~NtfsFileInfo() override;

  void next() override { unsupported(); }
  file_identifier* get_identifier() override { return nullptr; }
  const unsigned short* get_name() override { return name_; }
  const unsigned short* get_short_name() override;
  uint64_t get_size() override;
  uint64_t get_allocated_size() override;
  uint32_t get_type() override;
  int64_t get_modification_time() override;
  int64_t get_creation_time() override;
  int64_t get_access_time() override;
  uint32_t get_attributes() override;
  bool is_hidden() override;
  uint32_t get_link_count() override;
  uint64_t get_file_id() override { return reference_.value; }
  uint32_t get_traversal_context() override { return static_cast<uint32_t>(context_); }
  const unsigned short* get_path() override { return path_; }

 private:
  // Takes the short name from a $FILE_NAME value when it is the DOS name of
  // the same parent; true on a match.
  bool TakeShortName(const uint8_t* value, uint32_t length);
  // Loads the own record once; false when it cannot be read.
  bool LoadOwn();

  ntfs::FileReference reference_;
  const uint16_t* path_;
  const uint16_t* name_;
  const uint8_t* key_;
  uint16_t short_name_[16] = {};
  bool short_name_pending_ = false;
  uint32_t link_count_ = kNoBlock32;  // not counted yet
  FileRecord& cursor_;
  uint64_t context_;
  // The own record's values (state: 0 not asked, 1 read, 2 unreadable).
  uint8_t own_state_ = 0;
  uint64_t own_size_ = 0, own_allocated_ = 0;
  uint64_t own_times_[3] = {};  // creation, modification, access
};

namespace ntfs {

// An NTFS time (100 ns units since 1601, a signed 64-bit value) as signed
// milliseconds since 1970, rounded toward minus infinity.
int64_t NtfsTimeToUnixMilliseconds(uint64_t ntfs_time);

}  // namespace ntfs

}  // namespace resizer
