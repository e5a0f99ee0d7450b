// The FAT directory walker: the tree in disk order, chain and size checks, counts, system files, the traversal callback
// and digests.
#pragma once

#include "foundation/common/md5_digest.h"
#include "fs/fat/fat_processor.h"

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
// FatDirectoryScan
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
class FatDirectoryScan {
 public:
  static constexpr uint32_t kMaxDepth = 1024;
  static constexpr uint64_t kMaxDirectoryBytes = 2u << 20;

  FatDirectoryScan(FATProcessor& p, FATProcessor::ScanMode mode);
  ~FatDirectoryScan();

  void Run();
  // The counts so far (all of them once Run returned).
  const FatScanCounts& counts() const { return counts_; }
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
  void RecordFill(uint32_t t, uint64_t sectors, bool directory);
  void TransferChain(bool write, const std::vector<uint32_t>& clusters, uint8_t* data);
  void MarkSelectedChain(uint32_t t);
  void StoreHash(uint32_t cluster, Common::Md5Digest& md5);
  // The walk's one digest, started afresh (made at the first use: a walk
  // without digests never loads libcrypto). Digests never nest.
  Common::Md5Digest& StartDigest();
  uint32_t ChainLength(uint32_t t) const;
  void Touch(uint32_t cluster);
  void FlushTouch();
  // The check's look at one entry's name: characters the format forbids, a
  // name a lister refuses, a short name met twice in the directory (findings).
  void CheckEntryNames(const uint8_t* e, uint32_t long_entries, uint64_t position, const Node* node);
  // A finding for the first entry in use among entries [from, entries) of a
  // directory, past its end marker.
  void CheckPastEnd(const uint8_t* buffer, uint32_t from, uint32_t entries, const Node* node);
  // "directory entry NAME (in the root | in the directory at cluster N)".
  std::string EntryWhere(const uint8_t* e, const Node* node) const;

  FATProcessor& p_;
  const FATProcessor::ScanMode mode_;  // what this walk does
  uint32_t cluster_bytes_;
  std::multimap<uint32_t, std::unique_ptr<Node>> queue_;
  std::vector<uint8_t> buffer_;
  uint32_t touch_first_ = 0;
  uint32_t touch_count_ = 0;
  // The place of the entry whose chain is walked, and the short names of the
  // directory being scanned.
  std::string entry_where_;
  std::unordered_set<std::string> short_names_;
  bool root_label_seen_ = false;   // the root holds a label entry
  bool directory_changed_ = false;  // mode 4: entries of the current directory deleted
  std::unique_ptr<Common::Md5Digest> md5_;
  FatScanCounts counts_;
};

}  // namespace resizer
