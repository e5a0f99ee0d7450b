// The FAT listing record: one directory entry (with its long name) as a BackupFileInfo for a traversal callback.
#pragma once

#include <cstdint>

#include "foundation/common/utf8.h"
#include "foundation/files/entry_info.h"

namespace resizer {

// ---------------------------------------------------------------------------
// FatFileInfo
//
// Built from the 8.3 entry (pointing into the scan's directory buffer, valid
// while the callback runs) and the `long_entries` long-name entries stored
// before it. The name is the long name when there is one (cut at its first
// NUL), the 8.3 name otherwise (converted with the process's code page, lower
// case as the case flags say, "." before a non-empty extension); the 8.3 name
// is then the short name. The path is the parent's path, "/" and the name.
// Used by one thread at a time; lives for one callback.
// ---------------------------------------------------------------------------
// Appends to `out` the name of the 8.3 entry `entry` with `long_entries`
// long-name entries before it, as FatFileInfo names it; with a long name, the
// 8.3 name goes to `short_name` (left alone when null or not convertible).
void AppendFatEntryName(const uint8_t* entry, uint32_t long_entries, Common::Utf16String& out,
                        Common::Utf16String* short_name);

class FatFileInfo final : public BackupFileInfo {
 public:
  FatFileInfo(uint32_t context, const Common::Utf16String& parent_path, const uint8_t* entry, uint32_t long_entries,
              uint64_t position, uint64_t allocated_size);
  ~FatFileInfo() override;

  // The name's characters (after the parent path and separator).
  const unsigned short* name_begin() const { return path_.c_str() + prefix_; }
  size_t name_length() const { return path_.size() - prefix_; }
  const Common::Utf16String& path() const { return path_; }

  void next() override { unsupported(); }
  file_identifier* get_identifier() override { return nullptr; }
  const unsigned short* get_name() override { return path_.c_str() + prefix_; }
  const unsigned short* get_short_name() override { return short_name_.empty() ? nullptr : short_name_.c_str(); }
  uint64_t get_size() override;
  uint64_t get_allocated_size() override { return allocated_; }
  uint32_t get_type() override;
  int64_t get_modification_time() override;
  int64_t get_creation_time() override;
  int64_t get_access_time() override;
  uint32_t get_attributes() override;
  bool is_hidden() override;
  uint64_t get_file_id() override { return position_; }
  uint32_t get_traversal_context() override { return context_; }
  const unsigned short* get_path() override { return path_.c_str(); }

 private:
  uint32_t context_;
  const uint8_t* entry_;
  uint64_t position_;
  uint64_t allocated_;
  size_t prefix_;
  Common::Utf16String path_;
  Common::Utf16String short_name_;
};

}  // namespace resizer
