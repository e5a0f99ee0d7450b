// The FAT directory walker: the tree in disk order, chain and size checks, counts, system files, the traversal callback
// and the visitors that collect what a walk finds.
#pragma once

#include "foundation/common/md5_digest.h"
#include "engine/fs_processor.h"
#include "fs/fat/fat_table.h"
#include "fs/fat/fat_volume.h"
#include "fs/fat/fat_walk_visitors.h"

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace resizer {

// What one walk counts: files, directories and the files' bytes, the root's
// entries in use, and the clusters the files and directories (the root
// included) need with clusters of 1, 2, 4, ... 128 sectors.
struct FatScanCounts {
  std::array<uint32_t, 8> cluster_counts{};
  uint32_t files = 0;
  uint32_t directories = 0;
  uint64_t file_bytes = 0;
  uint32_t root_entries_in_use = 0;
};

// What the volume asks of one walk; the walk never changes it.
// A listing's callback and its context: the callback sees every entry of
// a whole-tree walk and decides the selection.
struct FatTraversal {
  FileTraversalCallback* callback = nullptr;
  uint64_t context = 0;
};

struct FatWalkSettings {
  // True: every directory is read. False: only the root (and, when system
  // files are excluded, the root's directories); the chains no entry
  // reached then count as files of their own and stay allocated, and the
  // excluded entry's file is found from its sector.
  bool whole_tree = true;
  // The full check's looks besides the chains: names, entries past an end
  // marker, the boot sector's label against the root's, lost clusters as a
  // finding.
  bool full_check = false;
  // A listing: the callback sees every entry and decides the selection.
  FileTraversalCallback* callback = nullptr;
  uint64_t context = 0;
  bool exclude_system_files = false;
  // Byte position on the volume of the entry whose file is set aside; 0: none.
  uint64_t excluded_entry_position = 0;
  // Per cluster index, the first clusters a file filter keeps; null: no filter.
  const Bitmap* filter = nullptr;
  // A legacy chunked image: it holds no data of filtered-out files.
  bool legacy_image = false;
  // The volume's flags before the walk (0x1: repaired in memory).
  uint32_t volume_flags = 0;
  // The boot-sector copies the volume knows.
  FatBootCopyVisitor::Places boot_places;
};

// The visitors a walk serves besides its own (check, boot copies, label,
// set-aside chains, table repairs); null: not part of the walk. A walk with
// a callback needs `selection`.
struct FatWalkVisitors {
  FatSelectionVisitor* selection = nullptr;
  FatFillVisitor* fill = nullptr;
  FatHashVisitor* hash = nullptr;
  FatDirectoryVisitor* directories = nullptr;
  FatTouchVisitor* touch = nullptr;
  FatFilterVisitor* filter = nullptr;
  FatImageVisitor* image = nullptr;
};

// ---------------------------------------------------------------------------
// FatWalker
//
// One walk of a FAT volume's directory tree, after the FAT table has been
// read. The fixed root (FAT12/FAT16) is scanned at once; directories in
// clusters are queued and read nearest-next after the end of the previous
// one, so the disk moves forward. Every chain is walked once: a cluster
// reached twice is a cross-link (CorruptFAT). The checker, the bitmap
// builder, the lister, the hasher, the snapshot toucher, the filter and the image's entries are
// visitors of this one walker; nobody else walks the directory tree.
//
// The walker only reads the volume (its narrow face, fat_volume.h: layout,
// table and sector reads); what it finds goes to its visitors, which the volume takes once
// the walk ends (also after an error, as far as it got).
//
// Bounds: directory chains at most 2 MiB (65,536 entries) or one cluster,
// depth at most kMaxDepth, every chain walk at most the used cluster count.
// Not safe for concurrent use.
// ---------------------------------------------------------------------------
class FatWalker {
 public:
  static constexpr uint32_t kMaxDepth = 1024;
  static constexpr uint64_t kMaxDirectoryBytes = 2u << 20;

  FatWalker(FatVolume& volume, const FatWalkSettings& settings, const FatWalkVisitors& visitors);

  void Run();
  // The counts so far (all of them once Run returned).
  const FatScanCounts& counts() const { return counts_; }
  // The walker's own visitors, to be taken by the volume once it ends.
  const FatCheckVisitor& check() const { return check_; }
  const FatBootCopyVisitor& boot_copies() const { return boot_; }
  const FatLabelVisitor& label() const { return label_; }
  FatExclusionVisitor& exclusion() { return exclusion_; }
  FatTableRepairs& repairs() { return repairs_; }

 private:
  struct Node {
    uint32_t first = 0;  // cluster index
    bool inherit = false;
    bool is_root = false;
    uint32_t depth = 0;
    std::vector<uint32_t> ancestors;  // cluster indexes: own first, parent's, ...
    Common::Utf16String path;
  };

  // The table value of table index t, with this walk's repairs.
  int32_t Next(uint32_t t) const { return repairs_.ValueOf(t, v_.table().Value(t)); }
  void Before();
  void After();
  void ExcludeUnreadEntry();
  void ScanFixedRoot();
  void QueueRoot();
  void Queue(uint32_t first, const Node* parent, bool descend, bool inherit, const Common::Utf16String* path);
  void ScanDirectory(uint8_t* buffer, uint32_t entries, const std::vector<uint32_t>& clusters, const Node* node);
  void ScanEntry(uint8_t* buffer, uint32_t index, uint32_t long_entries, const std::vector<uint32_t>& clusters,
                 const Node* node, bool root, uint32_t& live);
  // Returns the table index of the file's last cluster.
  uint32_t WalkFileChain(uint32_t t, uint64_t& size, bool included, bool swap_file, Common::Md5Digest* md5);
  void StoreFileSize(int64_t cluster, uint64_t size, bool directory);
  uint32_t ChainLength(uint32_t t) const;
  // The byte position on the volume of entry `index` of the directory over
  // `clusters` (`node` null: the fixed root).
  uint64_t EntryPosition(uint32_t index, const std::vector<uint32_t>& clusters, const Node* node) const;
  // "directory entry NAME (in the root | in the directory at cluster N)".
  std::string EntryWhere(const uint8_t* e, const Node* node) const;
  // The place of the entry being scanned, built only when a finding or an
  // error names it.
  std::string Where() const { return EntryWhere(entry_, entry_node_); }

  FatVolume& v_;  // read only: layout, table and sector reads
  const FatTable& table_;  // the volume's table
  const FatWalkSettings s_;
  const FatWalkVisitors visitors_;
  const uint32_t sector_size_;
  const uint32_t spc_;  // sectors per cluster
  uint32_t cluster_bytes_;
  std::multimap<uint32_t, std::unique_ptr<Node>> queue_;
  std::vector<uint8_t> buffer_;
  // Per table index: the clusters a chain walk reached (and the bad ones).
  Bitmap visited_;
  // A root-only walk: the table index of the cluster holding the excluded
  // entry, until its file has been set aside.
  std::optional<uint32_t> excluded_holder_;
  // The entry whose chain is walked and its directory (for Where()).
  const uint8_t* entry_ = nullptr;
  const Node* entry_node_ = nullptr;
  FatCheckVisitor check_;
  FatBootCopyVisitor boot_;
  FatLabelVisitor label_;
  FatExclusionVisitor exclusion_;
  FatTableRepairs repairs_;
  FatScanCounts counts_;
};

}  // namespace resizer
