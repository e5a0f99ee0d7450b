// The FAT directory walker: the tree in disk order, chain and size checks, counts, system files, the traversal callback
// and digests.
#pragma once

#include "foundation/common/md5_digest.h"
#include "fs/fat/fat_processor.h"
#include "fs/fat/fat_walk_visitors.h"

#include <array>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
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

// ---------------------------------------------------------------------------
// FatWalker
//
// One walk of a FAT volume's directory tree in one scan mode (its own),
// after the FAT table has been read. The fixed root (FAT12/FAT16) is scanned
// at once; directories in clusters are queued and read nearest-next after the
// end of the previous one, so the disk moves forward. Every chain is walked
// once: a cluster reached twice is a cross-link (CorruptFAT). The checker,
// the bitmap builder, the lister and the hasher are the modes and the
// callback of this one walker; nobody else parses directory entries.
//
// Bounds: directory chains at most 2 MiB (65,536 entries) or one cluster,
// depth at most kMaxDepth, every chain walk at most the used cluster count.
// Not safe for concurrent use.
// ---------------------------------------------------------------------------
class FatWalker {
 public:
  static constexpr uint32_t kMaxDepth = 1024;
  static constexpr uint64_t kMaxDirectoryBytes = 2u << 20;

  FatWalker(FATProcessor& p, FATProcessor::ScanMode mode);
  ~FatWalker();

  void Run();
  // The counts so far (all of them once Run returned).
  const FatScanCounts& counts() const { return counts_; }
  // The collecting visitors of this walk (null: not part of its mode), to
  // be handed to the volume once it ends.
  FatFillVisitor* fill() { return fill_.has_value() ? &*fill_ : nullptr; }
  FatHashVisitor* hash() { return hash_.has_value() ? &*hash_ : nullptr; }
  FatSelectionVisitor* selection() { return selection_.has_value() ? &*selection_ : nullptr; }
  const FatCheckVisitor& check() const { return check_; }
  const FatBootCopyVisitor& boot_copies() const { return boot_; }
  // Called by the leaves' ScanRootDirectory.
  void ScanFixedRoot(uint8_t* buffer, uint32_t sectors);
  void QueueRoot();

 private:
  struct Node {
    uint32_t first = 0;  // cluster index
    bool inherit = false;
    bool is_root = false;
    uint32_t depth = 0;
    std::vector<uint32_t> ancestors;  // cluster indexes: own first, parent's, ...
    Common::Utf16String path;
  };

  void Before();
  void After();
  void ExcludeUnreadEntry();
  void Queue(uint32_t first, const Node* parent, bool descend, bool inherit, const Common::Utf16String* path);
  void ScanDirectory(uint8_t* buffer, uint32_t entries, const std::vector<uint32_t>& clusters, const Node* node);
  void ScanEntry(uint8_t* buffer, uint32_t index, uint32_t long_entries, const std::vector<uint32_t>& clusters,
                 const Node* node, bool root, uint32_t& live);
  // Returns the table index of the file's last cluster.
  uint32_t WalkFileChain(uint32_t t, uint64_t& size, bool included, bool swap_file, Common::Md5Digest* md5);
  void StoreFileSize(int64_t cluster, uint64_t size, bool directory);
  void TransferChain(bool write, const std::vector<uint32_t>& clusters, uint8_t* data);
  uint32_t ChainLength(uint32_t t) const;
  void Touch(uint32_t cluster);
  void FlushTouch();
  // "directory entry NAME (in the root | in the directory at cluster N)".
  std::string EntryWhere(const uint8_t* e, const Node* node) const;

  FATProcessor& p_;
  const FATProcessor::ScanMode mode_;  // what this walk does
  uint32_t cluster_bytes_;
  std::multimap<uint32_t, std::unique_ptr<Node>> queue_;
  std::vector<uint8_t> buffer_;
  uint32_t touch_first_ = 0;
  uint32_t touch_count_ = 0;
  // The place of the entry whose chain is walked.
  std::string entry_where_;
  bool root_label_seen_ = false;   // the root holds a label entry
  bool directory_changed_ = false;  // mode 4: entries of the current directory deleted
  FatCheckVisitor check_;
  std::optional<FatSelectionVisitor> selection_;
  std::optional<FatFillVisitor> fill_;
  std::optional<FatHashVisitor> hash_;
  FatBootCopyVisitor boot_;
  FatScanCounts counts_;
};

}  // namespace resizer
