// The Ext listing records: the deferred entry record of the file traversal, the FileInfo a traversal callback sees, and the traversal's queues.
#pragma once

#include "fs/ext/ext2_processor.h"

#include "engine/buffers.h"
#include "foundation/common/utf8.h"
#include "foundation/files/entry_info.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace resizer {

class ExtFileTraversal;

namespace ext {

// One directory entry waiting in the traversal. `key_block` orders the
// pending entry tree: the inode-table block holding the inode while the
// inode is not copied, then the next block to read for it (0: process at
// once). The inode copy holds the first `kInodeCopyBytes` of the inode.
struct EntryRecord {
  // How the walk treats an entry.
  enum Kind : uint32_t {
    kKeepUnlisted = 0,  // kept, its entries not listed (journal, lost+found in the root)
    kRoot = 1,
    kKeepAll = 2,       // kept without asking, and so for everything below
    kAsk = 3,           // the callback decides
    kKeepIfAny = 4,     // a directory kept only when something below is kept
  };
  uint32_t index = 0;         // inode index
  uint32_t parent = 0;        // parent inode index
  uint8_t file_type = 0;      // the directory entry's file-type byte
  uint32_t kind = kAsk;
  uint32_t key_block = 0;
  Common::Utf16String path;   // UTF-16, "" for the root
  bool shown = false;         // a kept-unlisted entry already shown to the callback
  std::vector<uint8_t> inode;  // empty until loaded
};

// A directory kept only when something below it is: parked until its
// pending children are decided.
struct TraversalState {
  struct PendingDirectory {
    uint8_t digest[16] = {};
    bool has_digest = false;
    uint32_t parent = 0;
    uint32_t pending = 0;
    uint32_t ea_block = 0;
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // [first, end)
  };
  // Queues an entry under its key block ("Internal error: inode must be
  // processed immediantly" for key block 0).
  void Defer(std::unique_ptr<EntryRecord> record);
  // Pending entries by (key block, inode index); equal keys allowed.
  std::multimap<std::pair<uint32_t, uint32_t>, std::unique_ptr<EntryRecord>> entries;
  std::map<uint32_t, PendingDirectory> directories;
  Bitmap kept;                  // one bit per inode
  Bitmap walked;                // directories whose entries were listed
  AlignedBuffer table_block;    // the cached inode-table block
  std::optional<uint32_t> table_block_number;
  uint32_t position = 0;        // the block after the last one read
};

}  // namespace ext

// ---------------------------------------------------------------------------
// ExtFileInfo: one entry as a BackupFileInfo for the traversal callback. The
// inode fields are loaded on demand through the traversal's cached table
// block (LoadEntryData); a failed load answers with defaults. Lives for one
// callback; the traversal may take the record back before destruction.
// Used by one thread.
// ---------------------------------------------------------------------------
class ExtFileInfo final : public BackupFileInfo {
 public:
  using EntryRecord = ext::EntryRecord;
  ExtFileInfo(const Ext2fsProcessor& volume, ExtFileTraversal& traversal, std::unique_ptr<EntryRecord> record,
              uint32_t context);
  ~ExtFileInfo() override;

  std::unique_ptr<EntryRecord> TakeRecord() { return std::move(record_); }

  void next() override { unsupported(); }
  file_identifier* get_identifier() override { return nullptr; }
  const unsigned short* get_name() override;
  uint64_t get_size() override;
  uint64_t get_allocated_size() override;
  uint32_t get_type() override;
  int64_t get_modification_time() override;
  int64_t get_change_time() override;
  int64_t get_access_time() override;
  uint32_t get_mode() override;
  bool is_hidden() override;
  uint32_t get_uid() override;
  uint32_t get_gid() override;
  uint32_t get_link_count() override;
  uint32_t get_device_major() override;
  uint32_t get_device_minor() override;
  uint64_t get_file_id() override;
  uint32_t get_traversal_context() override { return context_; }
  const unsigned short* get_path() override { return record_ ? record_->path.c_str() : nullptr; }

 private:
  // The record with its inode copy, or null when the load failed.
  const EntryRecord* Loaded();

  const Ext2fsProcessor& processor_;
  ExtFileTraversal& traversal_;
  std::unique_ptr<EntryRecord> record_;
  uint32_t context_;
};

namespace ext {
// Device numbers of a character or block device inode, old and new encodings.
uint32_t DeviceMajor(const uint8_t* inode);
uint32_t DeviceMinor(const uint8_t* inode);
// The listing type code (0 file ... 5 link, 128 directory) of an inode mode.
uint32_t TypeCodeOfMode(uint32_t mode);
}  // namespace ext

}  // namespace resizer
