// The FAT directory walker and the processor operations built on it: the scan, file-level traversal and incremental
// hashes.
//
// One scan:
//  1. counters, cluster counts and per-mode bitmaps are reset;
//  2. the root is scanned (fixed root) or queued (FAT32);
//  3. queued directories are read nearest-next in disk order and scanned:
//     dot entries checked, long-name runs checked, every file's chain walked
//     against its size, every directory's chain walked when it is queued;
//  4. clusters no entry reached are freed in memory (modes 1-4) or counted
//     as files of their own (mode 0).
// Mode 1 (a resize source) also records the cluster fill of every chain and
// the directory clusters; mode 4 (after a filtered copy) marks the entries of
// filtered-out files deleted and writes their directories back.
#include "fs/fat/fat_directory_scan.h"

#include <limits>
#include <algorithm>
#include <cstring>

#include "engine/dos_system_files.h"
#include "engine/engine_errors.h"
#include "engine/entry_names.h"
#include "fs/fat/fat_file_info.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100005;
constexpr uint8_t kCaseNoShortName = 0x20;  // in the case byte (offset 12)

// The value goes in as little-endian bytes, so the digest does not depend on the host's byte
// order.
void AddLe32(Common::Md5Digest& md5, uint32_t v) {
  uint8_t b[4];
  Common::PutLe32(b, v);
  md5.Update(b, 4);
}

// The 8.3 name as base, "." and extension without trailing spaces.
std::string ShortName(const uint8_t* entry) {
  std::string base(reinterpret_cast<const char*>(entry), 8), ext(reinterpret_cast<const char*>(entry + 8), 3);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  // "IO      SYS" becomes "IO.SYS"; with a blank extension there is no dot.
  return ext.empty() ? base : base + "." + ext;
}

}  // namespace

// While it lives, the scan is registered with the processor, which is how
// FATProcessor::ScanFixedRoot and QueueRootChain find it. The destructor clears the pointer, also
// when a scan throws.
FatDirectoryScan::FatDirectoryScan(FATProcessor& p, FATProcessor::ScanMode mode)
    : p_(p), mode_(mode), cluster_bytes_(p.sector_size_ * p.sectors_per_block_) {
  p_.active_scan_ = this;
}

FatDirectoryScan::~FatDirectoryScan() { p_.active_scan_ = nullptr; }

// The root is scanned or queued first, then each directory scanned may queue its children, so the
// loop ends when the whole reachable tree is done. After must come last: it takes every cluster
// still unvisited for one that no entry holds.
void FatDirectoryScan::Run() {
  Before();
  p_.ScanRootDirectory();
  // The root's own chain belongs to the selection even when the visitor takes nothing.
  if (p_.visitor_ != nullptr && p_.geometry_.root.cluster().has_value())
    MarkSelectedChain(p_.TableIndexOf(*p_.geometry_.root.cluster()));
  uint32_t previous_end = 0;
  while (!queue_.empty()) {
    // The next directory is the first queued at or after the last cluster read, wrapping to the
    // lowest. With 10, 50 and 90 queued and previous_end 60 the next one is 90, so the reads sweep
    // forwards over the disk.
    auto it = queue_.lower_bound(previous_end);
    if (it == queue_.end()) it = queue_.begin();
    std::unique_ptr<Node> node = std::move(it->second);
    queue_.erase(it);
    // The chain was checked when it was queued: it ends with -1.
    std::vector<uint32_t> clusters;
    for (uint32_t t = p_.TableIndexOf(node->first);;) {
      clusters.push_back(p_.ClusterOf(t));
      const int32_t v = p_.TableValue(t);
      if (v < 0 || clusters.size() > p_.used_clusters_) break;
      t = static_cast<uint32_t>(v);
    }
    const uint64_t bytes = uint64_t{cluster_bytes_} * clusters.size();
    // One spare sector leaves room to move `data` up to a sector boundary: if the buffer's address
    // is 16 past a 512-byte boundary, `data` starts 496 bytes in. The outer remainder gives 0 for
    // an address that is already aligned.
    buffer_.assign(static_cast<size_t>(bytes) + p_.sector_size_, 0);
    uint8_t* data = buffer_.data() +
                    (p_.sector_size_ - reinterpret_cast<uintptr_t>(buffer_.data()) % p_.sector_size_) % p_.sector_size_;
    TransferChain(false, clusters, data);
    ScanDirectory(data, static_cast<uint32_t>(bytes / fat::kDirEntrySize), clusters, node.get());
    previous_end = clusters.back();
  }
  static const char kNoName[] = "NO NAME    ", kBlank[] = "           ";
  // Asked only once the queue is empty, because a root in clusters is scanned from the queue and
  // its label is not known earlier.
  if (p_.visitor_ == nullptr && mode_ == FATProcessor::kScanSource && !root_label_seen_ &&
      std::memcmp(p_.label8_, kNoName, 11) != 0 && std::memcmp(p_.label8_, kBlank, 11) != 0)
    p_.findings_.Add(0, "boot sector label", "the boot sector holds a label, the root no label entry", true, 0);
  After();
}

void FatDirectoryScan::Before() {
  counts_ = FatScanCounts();
  p_.excluded_chains_.clear();
  // This field carries the search for the excluded entry: -1 when there is none to look for, a
  // table index while the cluster holding it is known but the entry is not yet met, and -3 once it
  // is dealt with.
  p_.excluded_entry_cluster_ = -1;
  const uint32_t mode = mode_;
  if (p_.excluded_entry_position_ != 0 && mode == FATProcessor::kScanPlain && p_.visitor_ == nullptr &&
      p_.legacy_chunk_size_ == 0) {
    // The position is a byte offset from the volume's start. With 512-byte sectors, data_start 100
    // and 8 sectors per cluster, 61504 is sector 120, so cluster index 2. A position in the fixed
    // root or before it, or not on a 32-byte boundary, is refused.
    const uint64_t pos = p_.excluded_entry_position_;
    const uint64_t sector = pos / p_.sector_size_;
    if (sector < p_.geometry_.data_start || sector >= p_.fs_size_ || pos % fat::kDirEntrySize != 0)
      throw InvalidFileReference(1, kSiteFile);
    const uint64_t cluster = (sector - p_.geometry_.data_start) / p_.sectors_per_block_;
    if (cluster >= p_.block_count_ || !p_.used_.Test(static_cast<uint32_t>(cluster)))
      throw InvalidFileReference(2, kSiteFile);
    p_.excluded_entry_cluster_ = p_.TableIndexOf(static_cast<uint32_t>(cluster));
  }
  if (mode == FATProcessor::kScanSource || mode == FATProcessor::kScanHash) {
    // The bitmap is indexed by table index, so it is sized by the used clusters; the ranks are
    // dropped with the old contents.
    p_.directory_clusters_.Reset(p_.used_clusters_);
    p_.directory_ranks_.reset();
  }
  if (mode == FATProcessor::kScanSource) {
    // A cluster's fill is stored as used sectors - 1, at most sectors per cluster - 1. With
    // one-sector clusters that would always be 0, so a plain bitmap records the directories' fill
    // instead.
    if (p_.sectors_per_block_ > 1)
      p_.cluster_fill_.Init(p_.used_clusters_, p_.sectors_per_block_ - 1);
    else
      p_.directory_fill_.Reset(p_.used_clusters_);
  }
  // In this mode the same array holds unused bytes of a file's last cluster, hence the larger
  // maximum.
  if (mode == FATProcessor::kScanHash && p_.legacy_chunk_size_ != 0)
    p_.cluster_fill_.Init(p_.used_clusters_, cluster_bytes_ - 1);
  if (mode == FATProcessor::kScanHash) p_.hash_records_.clear();
  // The selection is built up afresh by each walk with a visitor.
  if (p_.visitor_ != nullptr) {
    p_.selected_.Reset(p_.used_clusters_);
    p_.deleted_entries_.clear();
    p_.selected_empty_entries_.clear();
  }
}

void FatDirectoryScan::After() {
  const uint32_t mode = mode_;
  if (mode != FATProcessor::kScanPlain) {
    uint32_t lost = 0, first_lost = 0;
    for (uint32_t t = 0; t < p_.used_clusters_; ++t) {
      if (p_.visited_.Test(t)) continue;
      if (lost++ == 0) first_lost = p_.ClusterOf(t);
      // Also catches the rest of a chain that WalkFileChain cut at its file's size. With a visitor
      // no flag or finding is raised.
      p_.SetTableValue(t, fat::kInvalidCluster);
      if (p_.visitor_ == nullptr) p_.flags_ |= 0x1;
    }
    if (lost != 0 && p_.visitor_ == nullptr && mode == FATProcessor::kScanSource)
      p_.findings_.Add(0, "cluster " + std::to_string(first_lost + 2),
                       std::to_string(lost) + " cluster(s) in use that no file holds", true, 0x1);
    return;
  }
  // Must run before the count below: it marks the excluded file's chain visited, which would
  // otherwise be counted a second time as a chain of no known file.
  if (p_.excluded_entry_cluster_ >= 0) ExcludeUnreadEntry();
  // Mode 0: the chains no entry reached (the contents of directories this
  // mode did not read, and lost chains) count as files and stay allocated.
  Bitmap has_predecessor(p_.used_clusters_);
  // An unvisited cluster that no other points to begins a chain. Clusters that form a closed ring
  // have no such head and are not counted.
  for (uint32_t t = 0; t < p_.used_clusters_; ++t) {
    const int32_t v = p_.TableValue(t);
    if (v >= 0) has_predecessor.Set(static_cast<uint32_t>(v), true);
  }
  // The most clusters whose bytes still fit in 32 bits: with 64 sectors of 512 bytes it is 131071,
  // or 4294934528 bytes. A longer chain is counted as several files.
  const uint64_t limit = uint64_t{std::numeric_limits<uint32_t>::max()} / p_.sectors_per_block_ / p_.sector_size_;
  for (uint32_t head = 0; head < p_.used_clusters_; ++head) {
    if (p_.visited_.Test(head) || has_predecessor.Test(head)) continue;
    uint32_t t = head;
    bool more = true;
    while (more) {
      uint64_t count = 0;
      more = false;
      for (;;) {
        p_.visited_.Set(t, true);
        ++count;
        const int32_t v = p_.TableValue(t);
        // Stopping at a visited cluster keeps the shared part of two joined chains from being
        // counted twice and ends the walk on a loop.
        if (v < 0 || p_.visited_.Test(static_cast<uint32_t>(v))) break;
        t = static_cast<uint32_t>(v);
        // `t` already stands on the next cluster, so the next piece starts where this one stopped.
        if (count >= limit) {
          more = true;
          break;
        }
      }
      StoreFileSize(0, uint64_t{cluster_bytes_} * count, false);
    }
  }
}

// The excluded entry lies in a directory this mode did not read: its sector
// is read here and its file's chain set aside.
void FatDirectoryScan::ExcludeUnreadEntry() {
  // If this cluster was visited, it belongs to a file or to a directory that was read without
  // meeting the entry, so the position names no usable entry.
  const uint32_t holder = static_cast<uint32_t>(p_.excluded_entry_cluster_);
  if (p_.visited_.Test(holder)) throw InvalidFileReference(25, kSiteFile);
  const uint64_t pos = p_.excluded_entry_position_;
  AlignedBuffer sector(p_.sector_size_, p_.sector_size_);
  p_.ReadDataSectors(pos / p_.sector_size_, 1, sector.Get());
  // The position is a multiple of 32, so the entry lies within this one sector.
  const uint8_t* e = sector.Get() + pos % p_.sector_size_;
  const fat::DirEntryView d(e);
  // Only a live file entry can be excluded: 0x18 rejects directories and labels, and long-name
  // entries, which carry the label bit.
  if (e[0] == fat::kEntryEnd || e[0] == fat::kEntryDeleted || (d.attributes() & 0x18) != 0)
    throw InvalidFileReference(26, kSiteFile);
  // An empty file has no chain to set aside.
  if (d.size() == 0) return;
  const int32_t c = p_.GetFirstCluster(e);
  if (c < 0 || !p_.used_.Test(static_cast<uint32_t>(c))) throw InvalidFileReference(27, kSiteFile);
  const uint32_t head = p_.TableIndexOf(static_cast<uint32_t>(c));
  p_.excluded_chains_.push_back(head);
  for (uint32_t t = head;;) {
    // A visited cluster here is already held by another entry, so two chains meet.
    if (p_.visited_.Test(t)) throw CorruptFAT(28, kSiteFile);
    p_.visited_.Set(t, true);
    const int32_t v = p_.TableValue(t);
    if (v == fat::kEndOfChain) break;
    if (v < 0) throw CorruptFAT(29, kSiteFile);
    t = static_cast<uint32_t>(v);
  }
  // The excluded file still counts among the files and their bytes.
  StoreFileSize(c, d.size(), false);
  p_.excluded_entry_cluster_ = -3;
}

// Counts the clusters from `t` by following the table. A count above the number of used clusters
// can only come from a loop. A first cluster whose value is neither a successor nor the end mark
// is refused as well.
uint32_t FatDirectoryScan::ChainLength(uint32_t t) const {
  uint32_t n = 1;
  for (int32_t v = p_.TableValue(t); v >= 0; v = p_.TableValue(static_cast<uint32_t>(v))) {
    if (++n > p_.used_clusters_) throw CorruptFAT(3, kSiteFile);
  }
  if (p_.TableValue(t) != fat::kEndOfChain && n == 1) throw CorruptFAT(4, kSiteFile);
  return n;
}

void FatDirectoryScan::QueueRoot() {
  // NOTE: a root that is not in clusters gives a number past the clusters: CorruptDirectory.
  Queue(static_cast<uint32_t>(p_.geometry_.root.EntryCode()), nullptr, true, false, nullptr);
}

// Checks the directory's whole chain and marks it visited before anything is read, so that Run can
// collect the clusters without checking again and a second entry naming any of them is refused. A
// directory that is not to be read is only counted; the others wait in the queue under their first
// cluster.
void FatDirectoryScan::Queue(uint32_t first, const Node* parent, bool descend, bool inherit,
                             const Common::Utf16String* path) {
  if (first >= p_.block_count_) throw CorruptDirectory(5, kSiteFile);
  if (!p_.used_.Test(first)) throw CorruptFAT(6, kSiteFile);
  const uint32_t head = p_.TableIndexOf(first);
  if (p_.visited_.Test(head)) throw CorruptFAT(7, kSiteFile);
  uint64_t length = 0;
  uint32_t t = head;
  int32_t v;
  for (;;) {
    p_.visited_.Set(t, true);
    ++length;
    // A directory that holds the excluded entry must be read even in a mode that skips
    // directories.
    if (p_.excluded_entry_cluster_ >= 0 && t == p_.excluded_entry_cluster_) descend = true;
    v = p_.TableValue(t);
    // Meeting a visited cluster leaves `v` at a value other than the end mark, so loops and
    // crossed chains fail the test after the walk.
    if (v < 0 || p_.visited_.Test(static_cast<uint32_t>(v))) break;
    t = static_cast<uint32_t>(v);
  }
  const uint64_t bytes = length * cluster_bytes_;
  // At most the clusters 2 MiB of entries need (one, when clusters are larger).
  const uint64_t max_length = std::max<uint64_t>(1, (kMaxDirectoryBytes + cluster_bytes_ - 1) / cluster_bytes_);
  if (v != fat::kEndOfChain || length > max_length) throw CorruptFAT(8, kSiteFile);
  // The entries are not looked at, so the whole chain counts as the directory's size.
  if (!descend) {
    StoreFileSize(first, bytes, true);
    return;
  }
  auto node = std::make_unique<Node>();
  node->first = first;
  node->inherit = inherit;
  node->is_root = p_.geometry_.root.StartsAt(first);
  node->depth = parent != nullptr ? parent->depth + 1 : 1;
  if (node->depth > kMaxDepth) throw CorruptDirectory(9, kSiteFile);
  // The list starts with the directory itself, then its parent. For a directory at 20 inside one
  // at 10 under a fixed root it is {20, 10}, and ancestors[1] is what ".." is checked against.
  node->ancestors.push_back(first);
  if (parent != nullptr) {
    // With a visitor the full line up is kept, because taking a file also selects every directory
    // above it; otherwise the parent alone is enough for the ".." check.
    const size_t keep = p_.visitor_ != nullptr ? parent->ancestors.size() : 1;
    node->ancestors.insert(node->ancestors.end(), parent->ancestors.begin(), parent->ancestors.begin() + keep);
  }
  if (path != nullptr) node->path = *path;
  queue_.emplace(first, std::move(node));
}

// A null node and an empty cluster list stand for the fixed root in the functions below.
void FatDirectoryScan::ScanFixedRoot(uint8_t* buffer, uint32_t sectors) {
  ScanDirectory(buffer, sectors * (p_.sector_size_ / fat::kDirEntrySize), {}, nullptr);
}

// Scans one directory held in memory. Every call resets the state kept per directory and ends by
// issuing the pending touch, storing the directory's size and, when entries were marked deleted,
// writing it back. `clusters` must match the order of the bytes in `buffer`, as entry positions
// are worked out from it.
void FatDirectoryScan::ScanDirectory(uint8_t* buffer, uint32_t entries, const std::vector<uint32_t>& clusters,
                                     const Node* node) {
  const uint32_t mode = mode_;
  const bool root = node == nullptr || node->is_root;
  // 1. Directory clusters and the directory's digest.
  if (node != nullptr && (mode == FATProcessor::kScanSource || mode == FATProcessor::kScanHash))
    for (uint32_t c : clusters) p_.directory_clusters_.Set(p_.TableIndexOf(c), true);
  if (node != nullptr && mode == FATProcessor::kScanHash && p_.digests_wanted_) {
    // The cluster numbers go in with the bytes, so a directory that was moved gets a new digest
    // even if its entries are the same.
    Common::Md5Digest& md5 = StartDigest();
    md5.Update(buffer, size_t{entries} * fat::kDirEntrySize);
    for (uint32_t c : clusters) AddLe32(md5, c);
    StoreHash(node->first, md5);
  }
  // 2. Dot entries.
  uint32_t i = 0, live = 1;
  if (!root) {
    if (entries < 2) throw CorruptDirectory(10, kSiteFile);
    const fat::DirEntryView dot(buffer), dotdot(buffer + fat::kDirEntrySize);
    if (!dot.NameIs(".          ") || !dotdot.NameIs("..         ") ||
        (dot.attributes() & 0x18) != fat::kAttrDirectory || (dotdot.attributes() & 0x18) != fat::kAttrDirectory)
      throw CorruptDirectory(11, kSiteFile);
    // The parent: the next ancestor, or the fixed root's marker -2.
    const int32_t parent = node->ancestors.size() > 1 ? static_cast<int32_t>(node->ancestors[1]) : -2;
    if (p_.GetFirstCluster(dot.bytes()) != static_cast<int32_t>(node->first) ||
        p_.GetFirstCluster(dotdot.bytes()) != parent)
      throw CorruptDirectory(12, kSiteFile);
    i = 2;
    live = 2;
  }
  // 3. The entries.
  directory_changed_ = false;
  short_names_.clear();
  for (; i < entries; ++i) {
    uint8_t* e = buffer + size_t{i} * fat::kDirEntrySize;
    if (e[0] == fat::kEntryEnd) {
      CheckPastEnd(buffer, i + 1, entries, node);
      break;
    }
    if (e[0] == fat::kEntryDeleted) continue;
    uint32_t n = 0;
    if (e[11] == fat::kAttrLongName) {
      // Gives the number of long-name entries before the 8.3 entry, or 0 for a broken run. With
      // long entries at 5 and 6 and the short one at 7, n is 2 and `i` moves on to 7.
      n = fat::CheckLongNameEntries(e, entries - i);
      if (n == 0) {
        p_.flags_ |= 0x4;
        p_.findings_.Add(0, "directory entry " + std::to_string(i) + (node != nullptr ? " of the directory at cluster " + std::to_string(node->first + 2) : std::string(" of the root")),
                         "long-name entry without its short entry", true, 0x4);
        // Only this one entry is passed over; the next gets its own check.
        continue;
      }
      i += n;
    }
    ScanEntry(buffer, i, n, clusters, node, root, live);
  }
  // Touch issues a run only when another one begins, so the last run is still pending here.
  FlushTouch();
  StoreFileSize(node != nullptr ? int64_t{node->first} : int64_t{-2}, uint64_t{live} * fat::kDirEntrySize, true);
  // 4. Mode 4: the directory with its deleted entries goes back to disk.
  if (directory_changed_) {
    if (node == nullptr)
      p_.WriteSectors(p_.geometry_.data_start - p_.geometry_.root_sectors, p_.geometry_.root_sectors, buffer);
    else
      TransferChain(true, clusters, buffer);
    directory_changed_ = false;
  }
}

// Reads or writes a directory's clusters in runs of consecutive indexes.
void FatDirectoryScan::TransferChain(bool write, const std::vector<uint32_t>& clusters, uint8_t* data) {
  // Bytes and clusters keep the list's order; only neighbours on disk share a request.
  for (size_t i = 0; i < clusters.size();) {
    size_t n = 1;
    while (i + n < clusters.size() && clusters[i + n] == clusters[i] + n) ++n;
    const uint64_t sector = p_.geometry_.data_start + uint64_t{clusters[i]} * p_.sectors_per_block_;
    const uint32_t count = static_cast<uint32_t>(n * p_.sectors_per_block_);
    if (write)
      p_.WriteSectors(sector, count, data + i * cluster_bytes_);
    else
      p_.ReadDataSectors(sector, count, data + i * cluster_bytes_);
    i += n;
  }
}

// Takes one live entry through the stages: label, first cluster, file filter, visitor, then either
// queueing the directory or walking the file's chain. `index` is the 8.3 entry, and its long-name
// entries are the `long_entries` places before it. The early returns matter: an entry the filter
// drops is not counted in `live`.
void FatDirectoryScan::ScanEntry(uint8_t* buffer, uint32_t index, uint32_t long_entries,
                                 const std::vector<uint32_t>& clusters, const Node* node, bool root, uint32_t& live) {
  const uint32_t mode = mode_;
  uint8_t* e = buffer + size_t{index} * fat::kDirEntrySize;
  const fat::DirEntryView d(e);
  if (d.is_volume_label()) {
    if (root) {
      root_label_seen_ = true;
      if (p_.visitor_ == nullptr && mode_ == FATProcessor::kScanSource && std::memcmp(p_.label8_, e, 11) != 0)
        p_.findings_.Add(0, "boot sector label", "the boot sector's label differs from the root's label entry", true, 0);
      p_.SetLabelFromField(e);
    }
    else
      live += long_entries + 1;
    return;
  }
  int32_t c = p_.GetFirstCluster(e);
  uint64_t size = d.size();
  const bool directory = d.is_directory();
  entry_where_ = EntryWhere(e, node);
  if (p_.visitor_ == nullptr && mode == FATProcessor::kScanSource) CheckEntryNames(e, long_entries, 0, node);
  if (!directory && size == 0 && c >= 0) {
    p_.flags_ |= 0x1;
    p_.findings_.Add(0, entry_where_, "empty file that holds cluster " + std::to_string(c + 2), true, 0x1);
    // From here the file counts as holding nothing. Its chain is not walked, so unless another
    // entry holds those clusters they end up among the unvisited ones in After.
    c = -1;
  }
  if (directory && size != 0) ThrowAt<CorruptDirectory>(13, kSiteFile, entry_where_ + ", a directory with a size");
  uint32_t t = 0;
  if (size != 0 || directory) {
    // An entry with data needs a cluster inside the volume; this test also makes the cast to an
    // unsigned index below valid.
    if (c < 0 || static_cast<uint32_t>(c) >= p_.block_count_)
      ThrowAt<CorruptDirectory>(14, kSiteFile, entry_where_ + ", first cluster " + std::to_string(c + 2) + " outside the volume");
    // A legacy image holds no data of filtered-out files: the filter is
    // asked before the cluster's FAT entry.
    const bool kept = !p_.filter_active_ || p_.filter_.Test(static_cast<uint32_t>(c));
    if (p_.legacy_image_ && !kept) return;
    if (!p_.used_.Test(static_cast<uint32_t>(c)))
      ThrowAt<CorruptFAT>(15, kSiteFile, entry_where_ + ", first cluster " + std::to_string(c + 2) + " is free");
    if (!kept) {
      if (mode == FATProcessor::kScanFilter) {
        // The 8.3 entry and its long-name entries before it.
        for (uint32_t j = index - long_entries; j <= index; ++j) buffer[size_t{j} * fat::kDirEntrySize] = fat::kEntryDeleted;
        // Tells ScanDirectory to write the buffer back once all entries are done, so several
        // deletions cost one write.
        directory_changed_ = true;
      }
      return;
    }
    t = p_.TableIndexOf(static_cast<uint32_t>(c));
  }
  const uint32_t per_cluster = cluster_bytes_ / fat::kDirEntrySize;
  // The entry's byte offset in the volume. With 512-byte sectors, 8 per cluster, data_start 100
  // and clusters {5, 9}, entry 130 is entry 2 of cluster 9: (100 + 72) * 512 + 64 = 88128.
  const uint64_t position =
      node == nullptr
          ? uint64_t{p_.sector_size_} * (p_.geometry_.data_start - p_.geometry_.root_sectors) + uint64_t{index} * fat::kDirEntrySize
          : uint64_t{p_.sector_size_} *
                    (p_.geometry_.data_start + uint64_t{p_.sectors_per_block_} * clusters[index / per_cluster]) +
                uint64_t{index % per_cluster} * fat::kDirEntrySize;
  const bool is_excluded_entry = p_.excluded_entry_position_ != 0 && position == p_.excluded_entry_position_;
  bool included = true;
  if (p_.visitor_ != nullptr) {
    // `k` is the number of clusters the entry occupies. A directory's size field is 0, so its
    // chain has to be counted; a file of 4097 bytes in 4096-byte clusters gives 4096 / 4096 + 1 =
    // 2.
    uint64_t k = 0;
    if (directory)
      k = ChainLength(t);
    else if (size != 0)
      k = (size - 1) / cluster_bytes_ + 1;
    static const Common::Utf16String kEmpty;
    FatFileInfo info(static_cast<uint32_t>(p_.traversal_context_), node != nullptr ? node->path : kEmpty, e,
                     long_entries, position, k * cluster_bytes_);
    if (!IsSafeEntryName(info.name_begin(), info.name_length()))
      ThrowAt<CorruptDirectory>(16, kSiteFile, entry_where_ + ", a name no file may carry");
    // How the code is used below: 0, 1 and 2 take the entry, 3 and 4 leave it out; 1, 2 and 4 read
    // on into a directory; 2 also takes everything beneath it without asking the visitor. So 4
    // skips a directory itself but still offers its contents. Other values cancel the scan.
    int code;
    Common::Utf16String name(info.name_begin(), info.name_length());
    // Tested before the inherited choice, so these files stay out even inside a directory taken as
    // a whole.
    if ((p_.exclude_system_files_ && IsDosSystemFileNameW(name.c_str(), root)) || is_excluded_entry)
      code = 3;
    else if (node != nullptr && node->inherit)
      code = 2;
    else
      code = p_.visitor_->Visit(&info);
    if (code < 0 || code > 4) throw Canceled(17, kSiteFile);
    included = code <= 2;
    // An empty file has no cluster the selection could leave out: its
    // entries (the 8.3 one and its long names) are shown deleted instead.
    if (!included && !directory && size == 0) {
      for (uint32_t j = index - long_entries; j <= index; ++j) {
        // Each position is worked out on its own, because the run can cross clusters: with 128
        // entries per cluster, the long-name entry of short entry 128 is entry 127, in the cluster
        // before.
        const uint64_t at =
            node == nullptr ? uint64_t{p_.sector_size_} * (p_.geometry_.data_start - p_.geometry_.root_sectors) + uint64_t{j} * fat::kDirEntrySize
                            : uint64_t{p_.sector_size_} *
                                      (p_.geometry_.data_start + uint64_t{p_.sectors_per_block_} * clusters[j / per_cluster]) +
                                  uint64_t{j % per_cluster} * fat::kDirEntrySize;
        p_.AddDeletedEntry(at / p_.sector_size_, static_cast<uint32_t>(at % p_.sector_size_ / fat::kDirEntrySize));
      }
    }
    if (included && !directory && size == 0)
      p_.selected_empty_entries_.push_back(
          node == nullptr ? FATProcessor::EmptyEntry{FATProcessor::kFixedRootBlock, index}
                          : FATProcessor::EmptyEntry{p_.TableIndexOf(clusters[index / per_cluster]), index % per_cluster});
    if (included && node != nullptr) {
      for (uint32_t a : node->ancestors) {
        const uint32_t ta = p_.TableIndexOf(a);
        // A selected directory has all directories above it selected too, since they are marked
        // here before the directory itself is marked below. The first one found marked therefore
        // ends the climb.
        if (p_.selected_.Test(ta)) break;
        MarkSelectedChain(ta);
      }
    }
    if (directory) {
      // A directory left out by code 3 is queued as well, without being read, so that its chain is
      // checked and marked visited.
      Queue(static_cast<uint32_t>(c), node, code == 1 || code == 2 || code == 4, code == 2, &info.path());
      if (included) MarkSelectedChain(t);
    }
  }
  live += long_entries + 1;
  if (directory) {
    // Directories below the root are read only after the root, so this is known by the time the
    // entries inside are scanned.
    if (root && d.NameIs("CMDCONS    ")) p_.console_directory_ = c;
    if (p_.visitor_ == nullptr) {
      // Plain mode does not read subdirectories, except those directly in the root when system
      // files are to be excluded, as some may lie there.
      const bool descend = mode != FATProcessor::kScanPlain || (root && p_.exclude_system_files_);
      Queue(static_cast<uint32_t>(c), node, descend, false, nullptr);
    }
    return;
  }
  // A file.
  bool system = false;
  if (p_.visitor_ == nullptr) {
    if (is_excluded_entry) {
      system = true;
      // Marks the entry as found, so After does not look for it again.
      p_.excluded_entry_cluster_ = -3;
    } else if (p_.exclude_system_files_ && IsDosSystemFileName(ShortName(e).c_str(), root)) {
      system = true;
    }
  }
  if (size == 0) {
    ++counts_.files;
    return;
  }
  // The chain is listed as excluded, yet it is still walked and counted below like any other.
  if (system) p_.excluded_chains_.push_back(t);
  // Only a file of exactly one sector can be a boot-sector copy. Its place is stored as an
  // absolute sector, counted from the disk's start through start_.
  if (size == p_.sector_size_) {
    const uint64_t sector = p_.start_ + p_.geometry_.data_start + uint64_t{static_cast<uint32_t>(c)} * p_.sectors_per_block_;
    if (root && d.NameIs("BOOTSECTDOS")) p_.boot_sector_copy_ = sector;
    if (p_.console_directory_ >= 0 && node != nullptr && node->first == static_cast<uint32_t>(p_.console_directory_) &&
        d.NameIs("BOOTSECTDAT"))
      p_.console_boot_sector_ = sector;
  }
  Common::Md5Digest* md5 = nullptr;
  // The binary search relies on the order EnsureHashes gives these positions.
  if (mode == FATProcessor::kScanHash && p_.digests_wanted_ && !system && included &&
      !std::binary_search(p_.unhashed_positions_.begin(), p_.unhashed_positions_.end(), position)) {
    md5 = &StartDigest();
    uint8_t copy[fat::kDirEntrySize];
    std::memcpy(copy, e, sizeof copy);
    // Bytes 18 and 19 hold the last access date; clearing them in the copy keeps the digest
    // unchanged when a file was merely read.
    copy[18] = copy[19] = 0;
    md5->Update(copy, sizeof copy);
  }
  // The digest covers the entry and the chain's cluster numbers, not the file's data. The walk can
  // lower `size` for a swap file, so it has to come before the size is stored.
  const uint32_t last = WalkFileChain(t, size, included && p_.visitor_ != nullptr, d.NameIs("WIN386  SWP"), md5);
  StoreFileSize(c, size, false);
  // The bytes of a legacy image's last block that hold no file data.
  if (mode == FATProcessor::kScanHash && p_.legacy_chunk_size_ != 0 && size % cluster_bytes_ != 0)
    p_.cluster_fill_.Set(last, static_cast<uint32_t>(cluster_bytes_ - size % cluster_bytes_));
  if (md5 != nullptr) StoreHash(static_cast<uint32_t>(c), *md5);
}

// Covers the file's size with its chain: a cluster met twice is a
// cross-link, a chain that ends early is a short file (WIN386.SWP is cut to
// its chain), a chain that runs on is cut in memory.
uint32_t FatDirectoryScan::WalkFileChain(uint32_t t, uint64_t& size, bool selected, bool swap_file,
                                         Common::Md5Digest* md5) {
  uint64_t covered = 0;
  uint32_t cur = t;
  for (;;) {
    if (p_.visited_.Test(cur))
      ThrowAt<CorruptFAT>(18, kSiteFile, entry_where_ + ", cluster " + std::to_string(p_.ClusterOf(cur) + 2) + " in two chains");
    p_.visited_.Set(cur, true);
    if (selected) p_.selected_.Set(cur, true);
    if (mode_ == FATProcessor::kScanTouch) Touch(p_.ClusterOf(cur));
    covered += cluster_bytes_;
    const int32_t v = p_.TableValue(cur);
    // The size is tested before the end of the chain, so a chain of exactly the right length
    // passes. With 4096-byte clusters a file of 5000 bytes is covered after the second cluster.
    if (covered >= size) {
      if (v != fat::kEndOfChain) {
        // The clusters cut off stay unvisited, and in the modes other than plain After frees them.
        p_.SetTableValue(cur, fat::kEndOfChain);
        p_.flags_ |= 0x1;
        p_.findings_.Add(0, entry_where_ + ", cluster " + std::to_string(p_.ClusterOf(cur) + 2),
                         "chain longer than the file (cut at its size)", true, 0x1);
      }
      return cur;
    }
    if (v == fat::kEndOfChain) {
      if (swap_file) {
        p_.flags_ |= 0x1;
        p_.findings_.Add(0, entry_where_, "swap file shorter than its size", true, 0x1);
        // The caller counts the file with this reduced size.
        size = covered;
        return cur;
      }
      const std::string at = entry_where_ + ", chain ends at cluster " + std::to_string(p_.ClusterOf(cur) + 2) + " before the size";
      // The same short chain is reported as a corrupt FAT when an inconsistency was flagged
      // earlier, and as a wrong file size otherwise.
      if ((p_.flags_ & 0x1) != 0) ThrowAt<CorruptFAT>(19, kSiteFile, at);
      ThrowAt<InvalidFileSize>(20, kSiteFile, at);
    }
    if (v < 0)
      ThrowAt<CorruptFAT>(21, kSiteFile, entry_where_ + ", cluster " + std::to_string(p_.ClusterOf(cur) + 2) +
                                             (v == fat::kInvalidCluster ? " leads to a free cluster" : " leads to a bad or invalid value"));
    cur = static_cast<uint32_t>(v);
    // The first cluster is not added here, as the entry's own bytes already carry it.
    if (md5 != nullptr) AddLe32(*md5, p_.ClusterOf(cur));
  }
}

// Gathers consecutive clusters into one request: 7, 8, 9, 20 lead to a read of three clusters when
// 20 arrives, and 20 itself waits for the next flush.
void FatDirectoryScan::Touch(uint32_t cluster) {
  if (touch_count_ != 0 && cluster == touch_first_ + touch_count_) {
    ++touch_count_;
    return;
  }
  FlushTouch();
  touch_first_ = cluster;
  touch_count_ = 1;
}

// A legacy image is no snapshot source: its clusters are not touched.
void FatDirectoryScan::FlushTouch() {
  if (touch_count_ == 0 || p_.legacy_image_) {
    touch_count_ = 0;
    return;
  }
  p_.ReadSectors(p_.geometry_.data_start + uint64_t{touch_first_} * p_.sectors_per_block_, touch_count_ * p_.sectors_per_block_,
                 nullptr);
  touch_count_ = 0;
}

// Adds one file or directory to the figures. `cluster` is its first cluster index, a negative code
// for the fixed root, or 0 for chains without a known entry, which only plain mode stores and for
// which no fill is recorded. `size` is in bytes.
void FatDirectoryScan::StoreFileSize(int64_t cluster, uint64_t size, bool directory) {
  if (size == 0) ThrowInternalError(22, kSiteFile, "Internal error: zero size in StoreFileSize");
  if (directory && cluster == p_.geometry_.root.EntryCode()) counts_.root_entries_in_use = static_cast<uint32_t>(size / 32);
  if (directory) {
    ++counts_.directories;
  } else {
    ++counts_.files;
    counts_.file_bytes += size;
  }
  uint64_t s = (size + p_.sector_size_ - 1) / p_.sector_size_;
  // The root and entries without a used first cluster get no fill record.
  if (mode_ == FATProcessor::kScanSource && cluster >= 0 && cluster != p_.geometry_.root.EntryCode() &&
      static_cast<uint64_t>(cluster) < p_.block_count_ && p_.used_.Test(static_cast<uint32_t>(cluster)))
    RecordFill(p_.TableIndexOf(static_cast<uint32_t>(cluster)), s, directory);
  // Slot k sums the clusters needed if a cluster had 2^k sectors, by halving and rounding up. A
  // file of 5000 bytes has 10 sectors of 512 and adds 10, 5, 3, 2, 1, 1, 1, 1.
  for (int k = 0; k < 8; ++k) {
    counts_.cluster_counts[k] += static_cast<uint32_t>(s);
    s = (s + 1) / 2;
  }
}

// Mode 1: how much of each cluster of a chain holds data, from its first
// table index `t` and its size in sectors:
//  - a file: the used sectors - 1 of every cluster but a last one of 1 sector;
//  - a directory: the digits of sectors - 1 in base sectors-per-cluster,
//    least significant first, one per cluster;
//  - a directory with 1-sector clusters: the fill bits of its first
//    sectors - 1 clusters.
// Every walk follows the chain and stops at its end.
void FatDirectoryScan::RecordFill(uint32_t t, uint64_t sectors, bool directory) {
  const uint32_t spc = p_.sectors_per_block_;
  // Steps `t` itself along the chain and reports false at its end, leaving `t` on the last
  // cluster.
  auto advance = [this, &t]() {
    const int32_t v = p_.TableValue(t);
    if (v < 0) return false;
    t = static_cast<uint32_t>(v);
    return true;
  };
  if (spc == 1) {
    if (!directory) return;
    for (uint64_t n = 0; n + 1 < sectors; ++n) {
      p_.directory_fill_.Set(t, true);
      if (!advance()) return;
    }
    return;
  }
  if (directory) {
    // For 21 sectors and 8 sectors per cluster, 20 is written as the digits 4 and 2 on the first
    // two clusters. The chain is advanced only while another digit follows.
    for (uint64_t r = sectors > 0 ? sectors - 1 : 0; r > 0; r /= spc) {
      p_.cluster_fill_.Set(t, static_cast<uint32_t>(r % spc));
      if (r / spc > 0 && !advance()) return;
    }
    return;
  }
  // For 10 sectors in clusters of 8 the fills are 7 and 1. For 9 sectors the loop stops with one
  // sector left, and the last cluster keeps its initial fill.
  for (uint64_t remaining = sectors; remaining > 1;) {
    const uint64_t m = std::min<uint64_t>(remaining, spc);
    p_.cluster_fill_.Set(t, static_cast<uint32_t>(m - 1));
    remaining -= m;
    if (remaining > 0 && !advance()) return;
  }
}

void FatDirectoryScan::MarkSelectedChain(uint32_t t) {
  // The step count bounds the walk, so a chain that loops cannot hold it up.
  for (uint32_t steps = 0; steps <= p_.used_clusters_ && t < p_.used_clusters_; ++steps) {
    p_.selected_.Set(t, true);
    const int32_t v = p_.TableValue(t);
    if (v < 0) return;
    t = static_cast<uint32_t>(v);
  }
}

// One digest object serves the whole scan, so each digest must be finished by StoreHash before the
// next is started.
Common::Md5Digest& FatDirectoryScan::StartDigest() {
  if (md5_ == nullptr) md5_ = std::make_unique<Common::Md5Digest>();
  if (!md5_->Start()) ThrowNotEnoughMemory();
  return *md5_;
}

void FatDirectoryScan::StoreHash(uint32_t cluster, Common::Md5Digest& md5) {
  FATProcessor::HashRecord r;
  r.cluster = cluster;
  if (!md5.Finish(r.digest)) ThrowInternalError(30, kSiteFile, "Internal error: MD5 digest failed");
  p_.hash_records_.push_back(r);
}

// ---- processor operations on the walker ----

std::string FatDirectoryScan::EntryWhere(const uint8_t* e, const Node* node) const {
  // Builds text for messages only: the eleven name bytes keep their padding, and a byte outside
  // printable ASCII is shown as '?'.
  std::string name;
  for (int k = 0; k < 11; ++k) {
    if (k == 8) name += '.';
    const char ch = static_cast<char>(e[k]);
    name += ch >= 0x20 && ch < 0x7f ? ch : '?';
  }
  return "directory entry " + name +
         (node != nullptr && !node->is_root ? " in the directory at cluster " + std::to_string(node->first + 2) : std::string(" in the root"));
}

// Only reports what it finds; the scan goes on with the entry either way. `entry_where_` must
// already describe this entry.
void FatDirectoryScan::CheckEntryNames(const uint8_t* e, uint32_t long_entries, uint64_t position, const Node* node) {
  // Characters no short name may hold (0x05 first stands for 0xE5).
  static const char kForbidden[] = "\"*+,./:;<=>?[\\]|";
  for (uint32_t k = 0; k < 11; ++k) {
    const uint8_t ch = e[k];
    // A space is refused only in first place, since later ones are padding. strchr also matches
    // the string's terminating zero, hence the test that `ch` is not 0.
    if ((ch < 0x20 && !(k == 0 && ch == 0x05)) || ch == 0x7f || (k == 0 && ch == ' ') || (ch != 0 && std::strchr(kForbidden, ch) != nullptr)) {
      p_.findings_.Add(kCorruptDirectoryCode, entry_where_, "short name holds a character the format forbids", false);
      break;
    }
  }
  // The case byte's "no short name" bit belongs to an entry whose long name
  // stands for it; alone, the entry has no name at all.
  if (long_entries == 0 && (e[12] & kCaseNoShortName) != 0)
    p_.findings_.Add(kCorruptDirectoryCode, entry_where_, "short entry marked as having no short name, without a long name", false);
  static const Common::Utf16String kEmpty;
  FatFileInfo info(0, node != nullptr ? node->path : kEmpty, e, long_entries, position, 0);
  if (!IsSafeEntryName(info.name_begin(), info.name_length()))
    p_.findings_.Add(kCorruptDirectoryCode, entry_where_, "a name no file may carry ('/', '..', NUL or empty)", false);
  // The raw eleven bytes are compared, within the set ScanDirectory clears for each directory.
  if (!short_names_.insert(std::string(reinterpret_cast<const char*>(e), 11)).second)
    p_.findings_.Add(kCorruptDirectoryCode, entry_where_, "name met twice in its directory", true);
}

void FatDirectoryScan::CheckPastEnd(const uint8_t* buffer, uint32_t from, uint32_t entries, const Node* node) {
  if (p_.visitor_ != nullptr || mode_ != FATProcessor::kScanSource) return;
  // The walk stops at the end marker; checkers read on, and take what
  // follows for entries.
  for (uint32_t i = from; i < entries; ++i) {
    const uint8_t first = buffer[size_t{i} * fat::kDirEntrySize];
    if (first == fat::kEntryEnd || first == fat::kEntryDeleted) continue;
    p_.findings_.Add(kCorruptDirectoryCode,
                     "directory entry " + std::to_string(i) +
                         (node != nullptr && !node->is_root ? " of the directory at cluster " + std::to_string(node->first + 2) : std::string(" of the root")),
                     "entry in use past the directory's end marker", true);
    // One finding per directory is enough, so the first such entry ends the search.
    return;
  }
}

// The figures are copied out on failure too, before the error goes on to the caller.
void FATProcessor::ScanDirectories(ScanMode mode) {
  FatDirectoryScan scan(*this, mode);
  // The counts are this volume's figures, as far as the walk got.
  const auto take = [&] {
    const FatScanCounts& c = scan.counts();
    cluster_counts_ = c.cluster_counts;
    file_count_ = c.files;
    directory_count_ = c.directories;
    file_bytes_ = c.file_bytes;
    root_entries_in_use_ = c.root_entries_in_use;
  };
  try {
    scan.Run();
  } catch (...) {
    take();
    throw;
  }
  take();
}

// Valid only while a FatDirectoryScan exists, that is during ScanDirectories; the scan reaches the
// root through these two functions.
void FATProcessor::ScanFixedRoot(uint8_t* buffer, uint32_t sectors) {
  if (active_scan_ == nullptr) ThrowInternalError(23, kSiteFile, "Internal error: no directory scan");
  active_scan_->ScanFixedRoot(buffer, sectors);
}

void FATProcessor::QueueRootChain() {
  if (active_scan_ == nullptr) ThrowInternalError(24, kSiteFile, "Internal error: no directory scan");
  active_scan_->QueueRoot();
}

void FATProcessor::RemoveFilteredEntries() {
  if (!filter_active_) ThrowInternalError(25, kSiteFile, "Internal error: no file filter for the filtered scan");
  ReadAndScan(false, kScanFilter);
}

// Takes the digests once and keeps them for later calls. The done flag is set last, so a scan that
// throws is repeated by the next call.
void FATProcessor::EnsureHashes() {
  if (hashes_done_) return;
  // A listing walk left the table cut to its selection without digests:
  // digests taken now would not be those of the volume.
  if (traversed_without_digests_)
    ThrowInternalError(31, kSiteFile, "Internal error: digests asked for after a traversal without them");
  unhashed_positions_ = GetSnapshotData();
  std::sort(unhashed_positions_.begin(), unhashed_positions_.end());
  ReadAndScan(false, kScanHash);
  // Swapping with an empty vector gives the memory back, which clear() would not promise.
  std::vector<uint64_t>().swap(unhashed_positions_);
  hashes_done_ = true;
}

// The visitor always sees a walk: with `deferred` and hashes already taken,
// a listing walk runs without digests; with `deferred` one walk does both.
// Without `deferred` (no incremental backup follows) nothing will ask for the
// digests, so the walk takes none: most of a listing's time went to them.
bool FATProcessor::SetFileTraversal(FileTraversalCallback* callback, uint64_t context, bool deferred) {
  // Without a callback nothing changes, and no filter is set.
  if (callback == nullptr) return deferred;
  visitor_ = callback;
  traversal_context_ = context;
  // The guards restore the visitor pointer and the digest switch on every way out, also when the
  // scan throws or is cancelled.
  struct Reset {
    FATProcessor* p;
    ~Reset() { p->visitor_ = nullptr; }
  } reset{this};
  if (deferred && hashes_done_) {
    ReadAndScan(false, kScanSource);
  } else {
    hashes_done_ = false;
    digests_wanted_ = deferred;
    struct Wanted {
      FATProcessor* p;
      ~Wanted() { p->digests_wanted_ = true; }
    } wanted{this};
    EnsureHashes();
    if (!deferred) {
      // Undoes what EnsureHashes has just set, as no digests were taken; the second flag makes a
      // later request for them fail instead of returning none.
      hashes_done_ = false;
      traversed_without_digests_ = true;
    }
  }
  visitor_ = nullptr;
  filter_active_ = true;
  // Cuts the table down to the selection: clusters left out become free in memory and lose their
  // directory mark.
  for (uint32_t t = 0; t < used_clusters_; ++t) {
    if (selected_.Test(t)) continue;
    SetTableValue(t, fat::kInvalidCluster);
    if (directory_clusters_.Test(t)) directory_clusters_.Set(t, false);
  }
  // Keep only the chain heads in the selection.
  Bitmap heads;
  // A cluster that another selected one points to is not a head: for the chain 3, 4, 7 the bits of
  // 4 and 7 are cleared and 3 stays. The table must already be cut at this point.
  heads.Assign(selected_);
  for (uint32_t t = 0; t < used_clusters_; ++t) {
    if (!selected_.Test(t)) continue;
    const int32_t v = TableValue(t);
    if (v >= 0) heads.Set(static_cast<uint32_t>(v), false);
  }
  selected_.Swap(heads);
  // The filter: first clusters of the selected chains, as cluster indexes.
  GetExcludedBitmap(filter_);
  return deferred;
}

// On entry `records` marks the first clusters with a digest from the previous time, and `digests`
// holds those digests in the same order. On return both describe the present volume, and `changed`
// marks the clusters of chains that are new or whose digest differs.
void FATProcessor::CalculateIncrementalHashes(Bitmap& records, AlignedBuffer& digests, Bitmap& changed) {
  EnsureHashes();
  changed.Reset(block_count_);
  CountedBitmap<Bitmap> previous(&records);
  for (const HashRecord& r : hash_records_) {
    if (records.Test(r.cluster)) {
      // A digest's place is the number of records before its cluster: with records at 3, 8 and 12,
      // that of 8 starts at byte 16. If `digests` is too short to hold it, the chain counts as
      // changed.
      const uint64_t at = uint64_t{previous.CountSet(0, r.cluster)} * 16;
      if (at + 16 <= digests.Size() && std::memcmp(digests.Get() + at, r.digest, 16) == 0) continue;
    }
    if (r.cluster >= block_count_ || !used_.Test(r.cluster)) continue;
    const uint32_t head = TableIndexOf(r.cluster);
    // selected_ holds only chain heads after a traversal, and the test is made on a head.
    if (filter_active_ && !selected_.Test(head)) continue;
    uint32_t t = head;
    for (uint32_t steps = 0; steps <= used_clusters_; ++steps) {
      changed.Set(ClusterOf(t), true);
      const int32_t v = TableValue(t);
      if (v < 0) break;
      t = static_cast<uint32_t>(v);
    }
  }
  // The new state: the records kept and their digests at their ranks.
  uint32_t top = 0;
  std::vector<const HashRecord*> kept;
  for (const HashRecord& r : hash_records_) {
    if (r.cluster >= block_count_ || !used_.Test(r.cluster)) continue;
    if (filter_active_ && !selected_.Test(TableIndexOf(r.cluster))) continue;
    kept.push_back(&r);
    top = std::max(top, r.cluster + 1);
  }
  Bitmap next(top);
  for (const HashRecord* r : kept) next.Set(r->cluster, true);
  // At least 16 bytes are allocated, so the buffer is never empty even when no record is kept.
  AlignedBuffer out(std::max<size_t>(kept.size() * 16, 16), 16);
  std::memset(out.Get(), 0, out.Size());
  CountedBitmap<Bitmap> ranks(&next);
  for (const HashRecord* r : kept) std::memcpy(out.Get() + uint64_t{ranks.CountSet(0, r->cluster)} * 16, r->digest, 16);
  // The caller's state is replaced only here, after the comparison with the old records is done
  // and the new buffers are complete.
  records.Swap(next);
  digests.Swap(out);
}

// Translates the directory marks from table indexes to cluster indexes by walking both together:
// table index t belongs to the t-th used cluster. With clusters 0, 4 and 5 in use, a mark at table
// index 1 sets bit 4.
void FATProcessor::GetIncrementalBitmap(Bitmap& bitmap) {
  EnsureHashes();
  Bitmap out(block_count_);
  uint32_t cluster = 0;
  for (uint32_t t = 0; t < used_clusters_ && t < directory_clusters_.End(); ++t, ++cluster) {
    cluster = used_.FindNextSet(cluster, used_.End());
    if (cluster == kBitNotFound) break;
    if (directory_clusters_.Test(t)) out.Set(cluster, true);
  }
  bitmap.Swap(out);
}

}  // namespace resizer
