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
#include "fs/fat/fat_walker.h"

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

// The 8.3 name as base, "." and extension without trailing spaces.
std::string ShortName(const uint8_t* entry) {
  std::string base(reinterpret_cast<const char*>(entry), 8), ext(reinterpret_cast<const char*>(entry + 8), 3);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  return ext.empty() ? base : base + "." + ext;
}

}  // namespace

FatWalker::FatWalker(FATProcessor& p, FATProcessor::ScanMode mode)
    : p_(p),
      mode_(mode),
      cluster_bytes_(p.sector_size_ * p.sectors_per_block_),
      boot_(FatBootCopyVisitor::Places{p.boot_sector_copy_, p.console_boot_sector_, p.console_directory_}) {
  p_.active_scan_ = this;
}

FatWalker::~FatWalker() { p_.active_scan_ = nullptr; }

void FatWalker::Run() {
  Before();
  p_.ScanRootDirectory();
  if (p_.visitor_ != nullptr && p_.geometry_.root.cluster().has_value())
    selection_->SelectChain(p_, p_.TableIndexOf(*p_.geometry_.root.cluster()));
  uint32_t previous_end = 0;
  while (!queue_.empty()) {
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
    buffer_.assign(static_cast<size_t>(bytes) + p_.sector_size_, 0);
    uint8_t* data = buffer_.data() +
                    (p_.sector_size_ - reinterpret_cast<uintptr_t>(buffer_.data()) % p_.sector_size_) % p_.sector_size_;
    TransferChain(false, clusters, data);
    ScanDirectory(data, static_cast<uint32_t>(bytes / fat::kDirEntrySize), clusters, node.get());
    previous_end = clusters.back();
  }
  static const char kNoName[] = "NO NAME    ", kBlank[] = "           ";
  if (p_.visitor_ == nullptr && mode_ == FATProcessor::kScanSource && !root_label_seen_ &&
      std::memcmp(p_.label8_, kNoName, 11) != 0 && std::memcmp(p_.label8_, kBlank, 11) != 0)
    check_.Add(0, "boot sector label", "the boot sector holds a label, the root no label entry", true, 0);
  After();
}

void FatWalker::Before() {
  counts_ = FatScanCounts();
  p_.excluded_chains_.clear();
  p_.excluded_entry_cluster_ = -1;
  const uint32_t mode = mode_;
  if (p_.excluded_entry_position_ != 0 && mode == FATProcessor::kScanPlain && p_.visitor_ == nullptr &&
      p_.legacy_chunk_size_ == 0) {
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
    p_.directory_clusters_.Reset(p_.used_clusters_);
    p_.directory_ranks_.reset();
  }
  if (mode == FATProcessor::kScanSource) fill_ = FatFillVisitor::ForSource(p_.used_clusters_, p_.sectors_per_block_);
  if (mode == FATProcessor::kScanHash && p_.legacy_chunk_size_ != 0)
    fill_ = FatFillVisitor::ForLegacyTails(p_.used_clusters_, cluster_bytes_);
  if (mode == FATProcessor::kScanHash) hash_.emplace(p_.digests_wanted_, p_.unhashed_positions_);
  if (p_.visitor_ != nullptr) {
    selection_.emplace(p_.used_clusters_);
  }
}

void FatWalker::After() {
  const uint32_t mode = mode_;
  if (mode != FATProcessor::kScanPlain) {
    uint32_t lost = 0, first_lost = 0;
    for (uint32_t t = 0; t < p_.used_clusters_; ++t) {
      if (p_.visited_.Test(t)) continue;
      if (lost++ == 0) first_lost = p_.ClusterOf(t);
      p_.SetTableValue(t, fat::kInvalidCluster);
      if (p_.visitor_ == nullptr) check_.AddFlags(0x1);
    }
    if (lost != 0 && p_.visitor_ == nullptr && mode == FATProcessor::kScanSource)
      check_.Add(0, "cluster " + std::to_string(first_lost + 2),
                       std::to_string(lost) + " cluster(s) in use that no file holds", true, 0x1);
    return;
  }
  if (p_.excluded_entry_cluster_ >= 0) ExcludeUnreadEntry();
  // Mode 0: the chains no entry reached (the contents of directories this
  // mode did not read, and lost chains) count as files and stay allocated.
  Bitmap has_predecessor(p_.used_clusters_);
  for (uint32_t t = 0; t < p_.used_clusters_; ++t) {
    const int32_t v = p_.TableValue(t);
    if (v >= 0) has_predecessor.Set(static_cast<uint32_t>(v), true);
  }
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
        if (v < 0 || p_.visited_.Test(static_cast<uint32_t>(v))) break;
        t = static_cast<uint32_t>(v);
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
void FatWalker::ExcludeUnreadEntry() {
  const uint32_t holder = static_cast<uint32_t>(p_.excluded_entry_cluster_);
  if (p_.visited_.Test(holder)) throw InvalidFileReference(25, kSiteFile);
  const uint64_t pos = p_.excluded_entry_position_;
  AlignedBuffer sector(p_.sector_size_, p_.sector_size_);
  p_.ReadDataSectors(pos / p_.sector_size_, 1, sector.Get());
  const uint8_t* e = sector.Get() + pos % p_.sector_size_;
  const fat::DirEntryView d(e);
  if (e[0] == fat::kEntryEnd || e[0] == fat::kEntryDeleted || (d.attributes() & 0x18) != 0)
    throw InvalidFileReference(26, kSiteFile);
  if (d.size() == 0) return;
  const int32_t c = p_.GetFirstCluster(e);
  if (c < 0 || !p_.used_.Test(static_cast<uint32_t>(c))) throw InvalidFileReference(27, kSiteFile);
  const uint32_t head = p_.TableIndexOf(static_cast<uint32_t>(c));
  p_.excluded_chains_.push_back(head);
  for (uint32_t t = head;;) {
    if (p_.visited_.Test(t)) throw CorruptFAT(28, kSiteFile);
    p_.visited_.Set(t, true);
    const int32_t v = p_.TableValue(t);
    if (v == fat::kEndOfChain) break;
    if (v < 0) throw CorruptFAT(29, kSiteFile);
    t = static_cast<uint32_t>(v);
  }
  StoreFileSize(c, d.size(), false);
  p_.excluded_entry_cluster_ = -3;
}

uint32_t FatWalker::ChainLength(uint32_t t) const {
  uint32_t n = 1;
  for (int32_t v = p_.TableValue(t); v >= 0; v = p_.TableValue(static_cast<uint32_t>(v))) {
    if (++n > p_.used_clusters_) throw CorruptFAT(3, kSiteFile);
  }
  if (p_.TableValue(t) != fat::kEndOfChain && n == 1) throw CorruptFAT(4, kSiteFile);
  return n;
}

void FatWalker::QueueRoot() {
  // NOTE: a root that is not in clusters gives a number past the clusters: CorruptDirectory.
  Queue(static_cast<uint32_t>(p_.geometry_.root.EntryCode()), nullptr, true, false, nullptr);
}

void FatWalker::Queue(uint32_t first, const Node* parent, bool descend, bool inherit,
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
    if (p_.excluded_entry_cluster_ >= 0 && t == p_.excluded_entry_cluster_) descend = true;
    v = p_.TableValue(t);
    if (v < 0 || p_.visited_.Test(static_cast<uint32_t>(v))) break;
    t = static_cast<uint32_t>(v);
  }
  const uint64_t bytes = length * cluster_bytes_;
  // At most the clusters 2 MiB of entries need (one, when clusters are larger).
  const uint64_t max_length = std::max<uint64_t>(1, (kMaxDirectoryBytes + cluster_bytes_ - 1) / cluster_bytes_);
  if (v != fat::kEndOfChain || length > max_length) throw CorruptFAT(8, kSiteFile);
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
  node->ancestors.push_back(first);
  if (parent != nullptr) {
    const size_t keep = p_.visitor_ != nullptr ? parent->ancestors.size() : 1;
    node->ancestors.insert(node->ancestors.end(), parent->ancestors.begin(), parent->ancestors.begin() + keep);
  }
  if (path != nullptr) node->path = *path;
  queue_.emplace(first, std::move(node));
}

void FatWalker::ScanFixedRoot(uint8_t* buffer, uint32_t sectors) {
  ScanDirectory(buffer, sectors * (p_.sector_size_ / fat::kDirEntrySize), {}, nullptr);
}

void FatWalker::ScanDirectory(uint8_t* buffer, uint32_t entries, const std::vector<uint32_t>& clusters,
                                     const Node* node) {
  const uint32_t mode = mode_;
  const bool root = node == nullptr || node->is_root;
  // 1. Directory clusters and the directory's digest.
  if (node != nullptr && (mode == FATProcessor::kScanSource || mode == FATProcessor::kScanHash))
    for (uint32_t c : clusters) p_.directory_clusters_.Set(p_.TableIndexOf(c), true);
  if (node != nullptr && hash_.has_value()) hash_->OnDirectory(node->first, buffer, size_t{entries} * fat::kDirEntrySize, clusters);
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
  check_.OnDirectoryStart();
  for (; i < entries; ++i) {
    uint8_t* e = buffer + size_t{i} * fat::kDirEntrySize;
    if (e[0] == fat::kEntryEnd) {
      if (p_.visitor_ == nullptr && mode_ == FATProcessor::kScanSource)
        check_.CheckPastEnd(buffer, i + 1, entries,
                            node != nullptr && !node->is_root ? " of the directory at cluster " + std::to_string(node->first + 2)
                                                              : std::string(" of the root"));
      break;
    }
    if (e[0] == fat::kEntryDeleted) continue;
    uint32_t n = 0;
    if (e[11] == fat::kAttrLongName) {
      n = fat::CheckLongNameEntries(e, entries - i);
      if (n == 0) {
        check_.Add(0, "directory entry " + std::to_string(i) + (node != nullptr ? " of the directory at cluster " + std::to_string(node->first + 2) : std::string(" of the root")),
                         "long-name entry without its short entry", true, 0x4);
        continue;
      }
      i += n;
    }
    ScanEntry(buffer, i, n, clusters, node, root, live);
  }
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
void FatWalker::TransferChain(bool write, const std::vector<uint32_t>& clusters, uint8_t* data) {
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

void FatWalker::ScanEntry(uint8_t* buffer, uint32_t index, uint32_t long_entries,
                                 const std::vector<uint32_t>& clusters, const Node* node, bool root, uint32_t& live) {
  const uint32_t mode = mode_;
  uint8_t* e = buffer + size_t{index} * fat::kDirEntrySize;
  const fat::DirEntryView d(e);
  if (d.is_volume_label()) {
    if (root) {
      root_label_seen_ = true;
      if (p_.visitor_ == nullptr && mode_ == FATProcessor::kScanSource && std::memcmp(p_.label8_, e, 11) != 0)
        check_.Add(0, "boot sector label", "the boot sector's label differs from the root's label entry", true, 0);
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
  if (p_.visitor_ == nullptr && mode == FATProcessor::kScanSource) {
    static const Common::Utf16String kEmpty;
    check_.CheckEntryNames(e, long_entries, entry_where_, node != nullptr ? node->path : kEmpty);
  }
  if (!directory && size == 0 && c >= 0) {
    check_.Add(0, entry_where_, "empty file that holds cluster " + std::to_string(c + 2), true, 0x1);
    c = -1;
  }
  if (directory && size != 0) ThrowAt<CorruptDirectory>(13, kSiteFile, entry_where_ + ", a directory with a size");
  uint32_t t = 0;
  if (size != 0 || directory) {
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
        directory_changed_ = true;
      }
      return;
    }
    t = p_.TableIndexOf(static_cast<uint32_t>(c));
  }
  const uint32_t per_cluster = cluster_bytes_ / fat::kDirEntrySize;
  const uint64_t position =
      node == nullptr
          ? uint64_t{p_.sector_size_} * (p_.geometry_.data_start - p_.geometry_.root_sectors) + uint64_t{index} * fat::kDirEntrySize
          : uint64_t{p_.sector_size_} *
                    (p_.geometry_.data_start + uint64_t{p_.sectors_per_block_} * clusters[index / per_cluster]) +
                uint64_t{index % per_cluster} * fat::kDirEntrySize;
  const bool is_excluded_entry = p_.excluded_entry_position_ != 0 && position == p_.excluded_entry_position_;
  bool included = true;
  if (p_.visitor_ != nullptr) {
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
    int code;
    Common::Utf16String name(info.name_begin(), info.name_length());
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
        const uint64_t at =
            node == nullptr ? uint64_t{p_.sector_size_} * (p_.geometry_.data_start - p_.geometry_.root_sectors) + uint64_t{j} * fat::kDirEntrySize
                            : uint64_t{p_.sector_size_} *
                                      (p_.geometry_.data_start + uint64_t{p_.sectors_per_block_} * clusters[j / per_cluster]) +
                                  uint64_t{j % per_cluster} * fat::kDirEntrySize;
        selection_->AddDeleted(at / p_.sector_size_, static_cast<uint32_t>(at % p_.sector_size_ / fat::kDirEntrySize));
      }
    }
    if (included && !directory && size == 0)
      selection_->AddEmpty(node == nullptr ? FatEmptyEntry{std::nullopt, index}
                                           : FatEmptyEntry{p_.TableIndexOf(clusters[index / per_cluster]), index % per_cluster});
    if (included && node != nullptr) {
      for (uint32_t a : node->ancestors) {
        const uint32_t ta = p_.TableIndexOf(a);
        if (selection_->IsSelected(ta)) break;
        selection_->SelectChain(p_, ta);
      }
    }
    if (directory) {
      Queue(static_cast<uint32_t>(c), node, code == 1 || code == 2 || code == 4, code == 2, &info.path());
      if (included) selection_->SelectChain(p_, t);
    }
  }
  live += long_entries + 1;
  if (directory) {
    if (root) boot_.OnRootDirectory(d, static_cast<uint32_t>(c));
    if (p_.visitor_ == nullptr) {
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
      p_.excluded_entry_cluster_ = -3;
    } else if (p_.exclude_system_files_ && IsDosSystemFileName(ShortName(e).c_str(), root)) {
      system = true;
    }
  }
  if (size == 0) {
    ++counts_.files;
    return;
  }
  if (system) p_.excluded_chains_.push_back(t);
  if (size == p_.sector_size_) {
    const uint64_t sector = p_.start_ + p_.geometry_.data_start + uint64_t{static_cast<uint32_t>(c)} * p_.sectors_per_block_;
    boot_.OnOneSectorFile(d, root, node != nullptr ? std::optional<uint32_t>(node->first) : std::nullopt, sector);
  }
  Common::Md5Digest* md5 = nullptr;
  if (hash_.has_value() && !system && included) md5 = hash_->StartFile(e, position);
  const uint32_t last = WalkFileChain(t, size, included && p_.visitor_ != nullptr, d.NameIs("WIN386  SWP"), md5);
  StoreFileSize(c, size, false);
  // The bytes of a legacy image's last block that hold no file data.
  if (mode == FATProcessor::kScanHash && fill_.has_value() && size % cluster_bytes_ != 0)
    fill_->OnLegacyTail(last, static_cast<uint32_t>(cluster_bytes_ - size % cluster_bytes_));
  if (md5 != nullptr) hash_->FinishFile(static_cast<uint32_t>(c), *md5);
}

// Covers the file's size with its chain: a cluster met twice is a
// cross-link, a chain that ends early is a short file (WIN386.SWP is cut to
// its chain), a chain that runs on is cut in memory.
uint32_t FatWalker::WalkFileChain(uint32_t t, uint64_t& size, bool selected, bool swap_file,
                                         Common::Md5Digest* md5) {
  uint64_t covered = 0;
  uint32_t cur = t;
  for (;;) {
    if (p_.visited_.Test(cur))
      ThrowAt<CorruptFAT>(18, kSiteFile, entry_where_ + ", cluster " + std::to_string(p_.ClusterOf(cur) + 2) + " in two chains");
    p_.visited_.Set(cur, true);
    if (selected) selection_->Select(cur);
    if (mode_ == FATProcessor::kScanTouch) Touch(p_.ClusterOf(cur));
    covered += cluster_bytes_;
    const int32_t v = p_.TableValue(cur);
    if (covered >= size) {
      if (v != fat::kEndOfChain) {
        p_.SetTableValue(cur, fat::kEndOfChain);
        check_.Add(0, entry_where_ + ", cluster " + std::to_string(p_.ClusterOf(cur) + 2),
                         "chain longer than the file (cut at its size)", true, 0x1);
      }
      return cur;
    }
    if (v == fat::kEndOfChain) {
      if (swap_file) {
        check_.Add(0, entry_where_, "swap file shorter than its size", true, 0x1);
        size = covered;
        return cur;
      }
      const std::string at = entry_where_ + ", chain ends at cluster " + std::to_string(p_.ClusterOf(cur) + 2) + " before the size";
      if (((p_.flags_ | check_.flags()) & 0x1) != 0) ThrowAt<CorruptFAT>(19, kSiteFile, at);
      ThrowAt<InvalidFileSize>(20, kSiteFile, at);
    }
    if (v < 0)
      ThrowAt<CorruptFAT>(21, kSiteFile, entry_where_ + ", cluster " + std::to_string(p_.ClusterOf(cur) + 2) +
                                             (v == fat::kInvalidCluster ? " leads to a free cluster" : " leads to a bad or invalid value"));
    cur = static_cast<uint32_t>(v);
    if (md5 != nullptr) FatHashVisitor::OnFileCluster(*md5, p_.ClusterOf(cur));
  }
}

void FatWalker::Touch(uint32_t cluster) {
  if (touch_count_ != 0 && cluster == touch_first_ + touch_count_) {
    ++touch_count_;
    return;
  }
  FlushTouch();
  touch_first_ = cluster;
  touch_count_ = 1;
}

// A legacy image is no snapshot source: its clusters are not touched.
void FatWalker::FlushTouch() {
  if (touch_count_ == 0 || p_.legacy_image_) {
    touch_count_ = 0;
    return;
  }
  p_.ReadSectors(p_.geometry_.data_start + uint64_t{touch_first_} * p_.sectors_per_block_, touch_count_ * p_.sectors_per_block_,
                 nullptr);
  touch_count_ = 0;
}

void FatWalker::StoreFileSize(int64_t cluster, uint64_t size, bool directory) {
  if (size == 0) ThrowInternalError(22, kSiteFile, "Internal error: zero size in StoreFileSize");
  if (directory && cluster == p_.geometry_.root.EntryCode()) counts_.root_entries_in_use = static_cast<uint32_t>(size / 32);
  if (directory) {
    ++counts_.directories;
  } else {
    ++counts_.files;
    counts_.file_bytes += size;
  }
  uint64_t s = (size + p_.sector_size_ - 1) / p_.sector_size_;
  if (mode_ == FATProcessor::kScanSource && cluster >= 0 && cluster != p_.geometry_.root.EntryCode() &&
      static_cast<uint64_t>(cluster) < p_.block_count_ && p_.used_.Test(static_cast<uint32_t>(cluster)))
    fill_->OnChain(p_, p_.TableIndexOf(static_cast<uint32_t>(cluster)), s, directory);
  for (int k = 0; k < 8; ++k) {
    counts_.cluster_counts[k] += static_cast<uint32_t>(s);
    s = (s + 1) / 2;
  }
}

// ---- processor operations on the walker ----

std::string FatWalker::EntryWhere(const uint8_t* e, const Node* node) const {
  std::string name;
  for (int k = 0; k < 11; ++k) {
    if (k == 8) name += '.';
    const char ch = static_cast<char>(e[k]);
    name += ch >= 0x20 && ch < 0x7f ? ch : '?';
  }
  return "directory entry " + name +
         (node != nullptr && !node->is_root ? " in the directory at cluster " + std::to_string(node->first + 2) : std::string(" in the root"));
}

void FATProcessor::ScanDirectories(ScanMode mode) {
  FatWalker scan(*this, mode);
  // The counts are this volume's figures, as far as the walk got.
  const auto take = [&] {
    for (const CheckFinding& f : scan.check().findings().all()) findings_.Add(f);
    flags_ |= scan.check().flags();
    FatFillVisitor* fill = scan.fill();
    if (fill != nullptr && fill->cluster_fill().has_value()) cluster_fill_ = std::move(*fill->cluster_fill());
    if (fill != nullptr && fill->directory_fill().has_value()) directory_fill_ = std::move(*fill->directory_fill());
    if (FatHashVisitor* hash = scan.hash()) hash_records_ = std::move(hash->records());
    if (FatSelectionVisitor* selection = scan.selection()) {
      selected_ = std::move(selection->selected());
      deleted_entries_ = std::move(selection->deleted());
      selected_empty_entries_ = std::move(selection->empty());
    }
    const FatBootCopyVisitor::Places& boot = scan.boot_copies().places();
    boot_sector_copy_ = boot.boot_sector_copy;
    console_boot_sector_ = boot.console_boot_sector;
    console_directory_ = boot.console_directory;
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

void FATProcessor::EnsureHashes() {
  if (hashes_done_) return;
  // A listing walk left the table cut to its selection without digests:
  // digests taken now would not be those of the volume.
  if (traversed_without_digests_)
    ThrowInternalError(31, kSiteFile, "Internal error: digests asked for after a traversal without them");
  unhashed_positions_ = GetSnapshotData();
  std::sort(unhashed_positions_.begin(), unhashed_positions_.end());
  ReadAndScan(false, kScanHash);
  std::vector<uint64_t>().swap(unhashed_positions_);
  hashes_done_ = true;
}

// The visitor always sees a walk: with `deferred` and hashes already taken,
// a listing walk runs without digests; with `deferred` one walk does both.
// Without `deferred` (no incremental backup follows) nothing will ask for the
// digests, so the walk takes none: most of a listing's time went to them.
bool FATProcessor::SetFileTraversal(FileTraversalCallback* callback, uint64_t context, bool deferred) {
  if (callback == nullptr) return deferred;
  visitor_ = callback;
  traversal_context_ = context;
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
      hashes_done_ = false;
      traversed_without_digests_ = true;
    }
  }
  visitor_ = nullptr;
  filter_active_ = true;
  for (uint32_t t = 0; t < used_clusters_; ++t) {
    if (selected_.Test(t)) continue;
    SetTableValue(t, fat::kInvalidCluster);
    if (directory_clusters_.Test(t)) directory_clusters_.Set(t, false);
  }
  // Keep only the chain heads in the selection.
  Bitmap heads;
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

void FATProcessor::CalculateIncrementalHashes(Bitmap& records, AlignedBuffer& digests, Bitmap& changed) {
  EnsureHashes();
  changed.Reset(block_count_);
  CountedBitmap<Bitmap> previous(&records);
  for (const FatHashRecord& r : hash_records_) {
    if (records.Test(r.cluster)) {
      const uint64_t at = uint64_t{previous.CountSet(0, r.cluster)} * 16;
      if (at + 16 <= digests.Size() && std::memcmp(digests.Get() + at, r.digest, 16) == 0) continue;
    }
    if (r.cluster >= block_count_ || !used_.Test(r.cluster)) continue;
    const uint32_t head = TableIndexOf(r.cluster);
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
  std::vector<const FatHashRecord*> kept;
  for (const FatHashRecord& r : hash_records_) {
    if (r.cluster >= block_count_ || !used_.Test(r.cluster)) continue;
    if (filter_active_ && !selected_.Test(TableIndexOf(r.cluster))) continue;
    kept.push_back(&r);
    top = std::max(top, r.cluster + 1);
  }
  Bitmap next(top);
  for (const FatHashRecord* r : kept) next.Set(r->cluster, true);
  AlignedBuffer out(std::max<size_t>(kept.size() * 16, 16), 16);
  std::memset(out.Get(), 0, out.Size());
  CountedBitmap<Bitmap> ranks(&next);
  for (const FatHashRecord* r : kept) std::memcpy(out.Get() + uint64_t{ranks.CountSet(0, r->cluster)} * 16, r->digest, 16);
  records.Swap(next);
  digests.Swap(out);
}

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
