// The FAT directory walker: one walk of the tree, its checks and counts, and the calls it makes on its visitors.
//
// One walk:
//  1. counts reset, the bad clusters marked reached, the excluded entry's
//     cluster found (a root-only walk);
//  2. the root is scanned (fixed root) or queued (FAT32);
//  3. queued directories are read nearest-next in disk order and scanned:
//     dot entries checked, long-name runs checked, every file's chain walked
//     against its size, every directory's chain walked when it is queued;
//  4. clusters no entry reached are freed (a whole-tree walk: the table
//     repairs) or counted as files of their own (a root-only walk).
// The fill, directory-cluster, hash, touch and filter visitors see what
// they ask for on the way; the filter visitor writes the directories it
// changed, the walker itself writes nothing.
#include "fs/fat/fat_walker.h"

#include <limits>
#include <algorithm>
#include <cstring>

#include "engine/dos_system_files.h"
#include "engine/engine_errors.h"
#include "engine/entry_names.h"
#include "fs/fat/fat_directories.h"
#include "fs/fat/fat_file_info.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace {

// Passed with each error this walker throws; the small number beside it differs at each throw, so
// the pair tells which check failed. Give a new throw an unused number.
constexpr unsigned kSiteFile = 0x50100005;

// The 8.3 name as base, "." and extension without trailing spaces.
std::string ShortName(const uint8_t* entry) {
  // The two name fields have no terminating zero, so they are copied by length. "AUTOEXECBAT"
  // gives "AUTOEXEC.BAT"; "README" padded with spaces gives "README", without a dot.
  std::string base(reinterpret_cast<const char*>(entry), 8), ext(reinterpret_cast<const char*>(entry + 8), 3);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  return ext.empty() ? base : base + "." + ext;
}

}  // namespace

FatWalker::FatWalker(FatVolume& volume, const FatWalkSettings& settings, const FatWalkVisitors& visitors)
    : v_(volume),
      table_(volume.table()),
      s_(settings),
      visitors_(visitors),
      sector_size_(volume.sector_size()),
      spc_(volume.cluster_sectors()),
      cluster_bytes_(sector_size_ * spc_),
      boot_(settings.boot_places),
      label_(volume.volume_label()) {
  // The scan dereferences the selection without testing it whenever a callback is set, so the
  // missing pair is refused here, before any walk.
  if (s_.callback != nullptr && visitors_.selection == nullptr)
    ThrowInternalError(32, kSiteFile, "Internal error: a listing walk without its selection");
}

void FatWalker::Run() {
  Before();
  if (v_.geometry().root.fixed())
    ScanFixedRoot();
  else
    QueueRoot();
  // The root's chain is selected even when nothing below it gets selected. The ancestor loop in
  // ScanEntry also relies on this: it stops at the first directory already selected.
  if (s_.callback != nullptr && v_.geometry().root.cluster().has_value())
    visitors_.selection->SelectChain(table_, table_.IndexOf(*v_.geometry().root.cluster()));
  uint32_t previous_end = 0;
  while (!queue_.empty()) {
    // The queue is ordered by first cluster, so this takes the next directory at or after the
    // place the last read ended, and wraps to the lowest when there is none. With the last read
    // ending at 500 and 100, 520 and 900 queued, the order is 520, 900, 100.
    auto it = queue_.lower_bound(previous_end);
    if (it == queue_.end()) it = queue_.begin();
    std::unique_ptr<Node> node = std::move(it->second);
    queue_.erase(it);
    // The chain was checked when it was queued: it ends with -1.
    std::vector<uint32_t> clusters;
    // Two numberings meet here: `t` is a table index, which only clusters in use have, while
    // `clusters` collects volume cluster indexes for the read.
    for (uint32_t t = table_.IndexOf(node->first);;) {
      clusters.push_back(table_.ClusterOf(t));
      const int32_t v = Next(t);
      if (v < 0 || clusters.size() > table_.used_count()) break;
      t = static_cast<uint32_t>(v);
    }
    const uint64_t bytes = uint64_t{cluster_bytes_} * clusters.size();
    // One spare sector lets the data start at a sector-aligned address: with 512-byte sectors and
    // a buffer whose address is 16 past a multiple, data starts 496 bytes in. The one buffer
    // serves every queued directory because scanning a directory only queues its children and
    // never reads them at once.
    buffer_.assign(static_cast<size_t>(bytes) + sector_size_, 0);
    uint8_t* data = buffer_.data() +
                    (sector_size_ - reinterpret_cast<uintptr_t>(buffer_.data()) % sector_size_) % sector_size_;
    v_.directories().ReadClusters(clusters, data);
    ScanDirectory(data, static_cast<uint32_t>(bytes / fat::kDirEntrySize), clusters, node.get());
    previous_end = clusters.back();
  }
  static const char kNoName[] = "NO NAME    ", kBlank[] = "           ";
  // This has to wait until the queue is empty, since a root held in clusters is scanned in the
  // loop above. A label of "NO NAME" or only spaces counts as no label.
  if (s_.full_check && !label_.seen() && std::memcmp(label_.label(), kNoName, 11) != 0 &&
      std::memcmp(label_.label(), kBlank, 11) != 0)
    check_.Add(0, "boot sector label", "the boot sector holds a label, the root no label entry", true, 0);
  After();
}

void FatWalker::Before() {
  counts_ = FatScanCounts();
  const uint32_t used = table_.used_count();
  // Bad clusters belong to no chain: a chain that reaches one is refused.
  visited_.Reset(used);
  // The marks also keep bad clusters out of the later accounting in After: they are neither freed
  // as unreached nor counted as files of their own.
  if (v_.bad_clusters() != 0)
    for (uint32_t t = 0; t < used; ++t)
      if (table_.Value(t) == fat::kBadCluster) visited_.Set(t, true);
  excluded_holder_.reset();
  // Only a root-only walk that builds no listing needs the holder, the cluster containing the
  // excluded entry, because it may never read that directory.
  if (s_.excluded_entry_position != 0 && !s_.whole_tree && s_.callback == nullptr && !s_.legacy_image) {
    const uint64_t pos = s_.excluded_entry_position;
    const uint64_t sector = pos / sector_size_;
    const fat::FatGeometry& g = v_.geometry();
    if (sector < g.data_start || sector >= v_.volume_sectors() || pos % fat::kDirEntrySize != 0)
      throw InvalidFileReference(1, kSiteFile);
    // The position counts bytes from the volume's start and has to fall in the data area. With
    // 512-byte sectors, 8 sectors per cluster and data from sector 100, position 60000 is in
    // sector 117, so the cluster index is (117 - 100) / 8 = 2.
    const uint64_t cluster = (sector - g.data_start) / spc_;
    if (cluster >= v_.clusters() || !table_.IsUsed(static_cast<uint32_t>(cluster)))
      throw InvalidFileReference(2, kSiteFile);
    excluded_holder_ = table_.IndexOf(static_cast<uint32_t>(cluster));
  }
}

void FatWalker::After() {
  const uint32_t used = table_.used_count();
  if (s_.whole_tree) {
    uint32_t lost = 0, first_lost = 0;
    // Each clear bit is a cluster in use that no chain reached. The end is tested before searching
    // on, so the search never starts at `used`.
    for (uint32_t t = visited_.FindNthClear(0, 0, used); t != kBitNotFound && t < used;
         t = t + 1 < used ? visited_.FindNthClear(t + 1, 0, used) : kBitNotFound) {
      if (lost++ == 0) first_lost = table_.ClusterOf(t);
      if (s_.callback == nullptr) check_.AddFlags(0x1);
    }
    // One finding covers all lost clusters, naming the first and the total. The 2 added here, as
    // in the other messages, turns the zero-based cluster index into the number the FAT format
    // uses.
    if (lost != 0 && s_.full_check)
      check_.Add(0, "cluster " + std::to_string(first_lost + 2),
                 std::to_string(lost) + " cluster(s) in use that no file holds", true, 0x1);
    // Every cluster no chain reached is freed.
    repairs_.SetReached(std::move(visited_));
    return;
  }
  // A holder still set means the scan did not meet the entry. This must come before the counting
  // below: it marks the file's chain reached, which would otherwise be counted a second time as a
  // file of its own.
  if (excluded_holder_.has_value()) ExcludeUnreadEntry();
  // A root-only walk: the chains no entry reached (the contents of
  // directories it did not read, and lost chains) count as files and stay
  // allocated.
  Bitmap has_predecessor(used);
  // A chain's head is a cluster no other one leads to. After a cut, the cluster behind it has lost
  // its predecessor, so the cut-off rest is counted as a separate file.
  for (uint32_t t = 0; t < used; ++t) {
    const int32_t v = Next(t);
    if (v >= 0) has_predecessor.Set(static_cast<uint32_t>(v), true);
  }
  // The most clusters whose bytes still fit in 32 bits, the largest size a FAT file can have. With
  // 64 sectors of 512 bytes per cluster this is 131071, so a chain of 200000 clusters counts as
  // two files, of 131071 and 68929 clusters.
  const uint64_t limit = uint64_t{std::numeric_limits<uint32_t>::max()} / spc_ / sector_size_;
  for (uint32_t head = 0; head < used; ++head) {
    if (visited_.Test(head) || has_predecessor.Test(head)) continue;
    uint32_t t = head;
    bool more = true;
    while (more) {
      uint64_t count = 0;
      more = false;
      for (;;) {
        visited_.Set(t, true);
        ++count;
        const int32_t v = Next(t);
        if (v < 0 || visited_.Test(static_cast<uint32_t>(v))) break;
        // The step is taken before the limit is tested, so that the next piece starts at a cluster
        // not yet counted.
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

// The excluded entry lies in a directory this walk did not read: its sector
// is read here and its file's chain set aside.
void FatWalker::ExcludeUnreadEntry() {
  const uint32_t holder = *excluded_holder_;
  // Queue makes the walk read any directory whose chain includes the holder, and ScanEntry clears
  // the holder on meeting the entry. A holder that was reached but is still set therefore means
  // that no live file entry sits at that position.
  if (visited_.Test(holder)) throw InvalidFileReference(25, kSiteFile);
  const uint64_t pos = s_.excluded_entry_position;
  AlignedBuffer sector(sector_size_, sector_size_);
  v_.ReadDataSectors(pos / sector_size_, 1, sector.Get());
  const uint8_t* e = sector.Get() + pos % sector_size_;
  const fat::DirEntryView d(e);
  // The mask 0x18 covers the label and directory bits; long-name entries have the label bit set
  // too, so only a plain file's 8.3 entry passes.
  if (e[0] == fat::kEntryEnd || e[0] == fat::kEntryDeleted || (d.attributes() & 0x18) != 0)
    throw InvalidFileReference(26, kSiteFile);
  // An empty file has no chain to set aside, and StoreFileSize refuses a size of zero.
  if (d.size() == 0) return;
  const int32_t c = v_.FirstCluster(e);
  if (c < 0 || !table_.IsUsed(static_cast<uint32_t>(c))) throw InvalidFileReference(27, kSiteFile);
  const uint32_t head = table_.IndexOf(static_cast<uint32_t>(c));
  exclusion_.SetAside(head);
  for (uint32_t t = head;;) {
    // Besides a cross-link with a chain already walked, this catches a chain that loops back on
    // itself, which would otherwise never end.
    if (visited_.Test(t)) throw CorruptFAT(28, kSiteFile);
    visited_.Set(t, true);
    const int32_t v = Next(t);
    if (v == fat::kEndOfChain) break;
    if (v < 0) throw CorruptFAT(29, kSiteFile);
    t = static_cast<uint32_t>(v);
  }
  StoreFileSize(c, d.size(), false);
  excluded_holder_.reset();
}

// Counts the clusters from `t` on without marking them, for the size a listing shows before Queue
// has checked the chain. More steps than there are clusters in use can only be a loop. A bad end
// value is refused here for a one-cluster chain; for longer ones Queue does it.
uint32_t FatWalker::ChainLength(uint32_t t) const {
  uint32_t n = 1;
  for (int32_t v = Next(t); v >= 0; v = Next(static_cast<uint32_t>(v))) {
    if (++n > table_.used_count()) throw CorruptFAT(3, kSiteFile);
  }
  if (Next(t) != fat::kEndOfChain && n == 1) throw CorruptFAT(4, kSiteFile);
  return n;
}

void FatWalker::QueueRoot() {
  // NOTE: a root that is not in clusters gives a number past the clusters: CorruptDirectory.
  Queue(static_cast<uint32_t>(v_.geometry().root.EntryCode()), nullptr, true, false, nullptr);
}

// Checks and marks a directory's whole chain before anything is read from it, then either counts
// it unread or queues it. Since the marks are set here, a second entry naming the same directory,
// or one naming its own ancestor, is refused instead of being walked again.
void FatWalker::Queue(uint32_t first, const Node* parent, bool descend, bool inherit, const Common::Utf16String* path) {
  if (first >= v_.clusters()) throw CorruptDirectory(5, kSiteFile);
  if (!table_.IsUsed(first)) throw CorruptFAT(6, kSiteFile);
  const uint32_t head = table_.IndexOf(first);
  if (visited_.Test(head)) throw CorruptFAT(7, kSiteFile);
  uint64_t length = 0;
  uint32_t t = head;
  int32_t v;
  for (;;) {
    visited_.Set(t, true);
    ++length;
    // The directory holding the excluded entry is read even when the caller did not ask for it, so
    // that ScanEntry can meet the entry.
    if (excluded_holder_.has_value() && t == *excluded_holder_) descend = true;
    v = Next(t);
    // Meeting a marked cluster also ends the loop, leaving `v` at a value that is not the end of
    // the chain, which the test below refuses.
    if (v < 0 || visited_.Test(static_cast<uint32_t>(v))) break;
    t = static_cast<uint32_t>(v);
  }
  const uint64_t bytes = length * cluster_bytes_;
  // At most the clusters 2 MiB of entries need (one, when clusters are larger).
  const uint64_t max_length = std::max<uint64_t>(1, (kMaxDirectoryBytes + cluster_bytes_ - 1) / cluster_bytes_);
  if (v != fat::kEndOfChain || length > max_length) throw CorruptFAT(8, kSiteFile);
  // The entries of an unread directory are unknown, so it is counted with its full chain. A queued
  // one is counted by ScanDirectory instead, from its live entries, so each directory is counted
  // once.
  if (!descend) {
    StoreFileSize(first, bytes, true);
    return;
  }
  auto node = std::make_unique<Node>();
  node->first = first;
  node->inherit = inherit;
  node->is_root = v_.geometry().root.StartsAt(first);
  node->depth = parent != nullptr ? parent->depth + 1 : 1;
  if (node->depth > kMaxDepth) throw CorruptDirectory(9, kSiteFile);
  // The directory itself comes first, then its parent and so on upwards. A listing needs the whole
  // line to select the ancestors; other walks keep just the parent, for the check of the ".."
  // entry.
  node->ancestors.push_back(first);
  if (parent != nullptr) {
    const size_t keep = s_.callback != nullptr ? parent->ancestors.size() : 1;
    node->ancestors.insert(node->ancestors.end(), parent->ancestors.begin(), parent->ancestors.begin() + keep);
  }
  if (path != nullptr) node->path = *path;
  queue_.emplace(first, std::move(node));
}

void FatWalker::ScanFixedRoot() {
  const fat::FatGeometry& g = v_.geometry();
  AlignedBuffer root(size_t{g.root_sectors} * sector_size_, sector_size_);
  // The fixed root lies directly before the data area. It has no node, and a null node stands for
  // the fixed root in all the calls below.
  v_.ReadDataSectors(g.data_start - g.root_sectors, g.root_sectors, root.Get());
  ScanDirectory(root.Get(), g.root_sectors * (sector_size_ / fat::kDirEntrySize), {}, nullptr);
}

// Scans one directory held whole in `buffer`, its clusters lying there in chain order. The buffer
// is writable because the filter visitor marks entries deleted in it; hence the digest is taken
// before the entries are scanned and the write-back comes last.
void FatWalker::ScanDirectory(uint8_t* buffer, uint32_t entries, const std::vector<uint32_t>& clusters, const Node* node) {
  const bool root = node == nullptr || node->is_root;
  // 1. Directory clusters and the directory's digest.
  if (node != nullptr && visitors_.directories != nullptr)
    for (uint32_t c : clusters) visitors_.directories->OnDirectoryCluster(table_.IndexOf(c));
  // unused
  if (node != nullptr && visitors_.hash != nullptr)
    visitors_.hash->OnDirectory(node->first, buffer, size_t{entries} * fat::kDirEntrySize, clusters);
  // 2. Dot entries.
  uint32_t i = 0, live = 1;
  // `live` counts entry slots in use. It starts at 1 for a root, whose label entry adds nothing
  // later, so a root counts the same with or without a label and its size is never zero. A
  // subdirectory starts with its two dot entries.
  if (!root) {
    if (entries < 2) throw CorruptDirectory(10, kSiteFile);
    const fat::DirEntryView dot(buffer), dotdot(buffer + fat::kDirEntrySize);
    if (!dot.NameIs(".          ") || !dotdot.NameIs("..         ") ||
        (dot.attributes() & 0x18) != fat::kAttrDirectory || (dotdot.attributes() & 0x18) != fat::kAttrDirectory)
      throw CorruptDirectory(11, kSiteFile);
    // The parent: the next ancestor, or the fixed root's code.
    const int32_t parent = node->ancestors.size() > 1 ? static_cast<int32_t>(node->ancestors[1]) : fat::kEntryRootCluster;
    // The "." entry must name the directory's own first cluster and ".." its parent's, which ties
    // the directory to the entry that led here.
    if (v_.FirstCluster(dot.bytes()) != static_cast<int32_t>(node->first) || v_.FirstCluster(dotdot.bytes()) != parent)
      throw CorruptDirectory(12, kSiteFile);
    i = 2;
    live = 2;
  }
  // 3. The entries.
  check_.OnDirectoryStart();
  fat::DirectoryEntries reader(buffer, entries, i);
  for (fat::DirectoryEntry r; reader.Next(r);) {
    // Orphans are reported but not counted as live, and the scan goes on.
    if (r.orphan) {
      check_.Add(0,
                 "directory entry " + std::to_string(r.first) +
                     (node != nullptr ? " of the directory at cluster " + std::to_string(node->first + 2) : std::string(" of the root")),
                 "long-name entry without its short entry", true, 0x4);
      continue;
    }
    ScanEntry(buffer, r.index(), r.long_entries, clusters, node, root, live);
  }
  // The reader stops at the end marker; the search for leftovers begins one entry after it.
  if (s_.full_check && reader.end() < entries)
    check_.CheckPastEnd(buffer, reader.end() + 1, entries,
                        node != nullptr && !node->is_root ? " of the directory at cluster " + std::to_string(node->first + 2)
                                                          : std::string(" of the root"));
  // The touch visitor reads a run of clusters only when the next cluster does not continue it, so
  // the last run of the directory would stay unread without this.
  if (visitors_.touch != nullptr) visitors_.touch->Flush();
  StoreFileSize(node != nullptr ? int64_t{node->first} : int64_t{fat::kEntryRootCluster}, uint64_t{live} * fat::kDirEntrySize,
                true);
  // 4. A filter's changed directory goes back to disk.
  if (visitors_.filter != nullptr) visitors_.filter->OnDirectoryEnd(buffer, node != nullptr ? &clusters : nullptr);
}

// Turns an index in the scanned buffer into a byte position from the volume's start. With
// 4096-byte clusters there are 128 entries in each, so index 300 is slot 44 of the third cluster
// in the chain, 1408 bytes into it.
uint64_t FatWalker::EntryPosition(uint32_t index, const std::vector<uint32_t>& clusters, const Node* node) const {
  const fat::FatGeometry& g = v_.geometry();
  const uint32_t per_cluster = cluster_bytes_ / fat::kDirEntrySize;
  if (node == nullptr) return uint64_t{sector_size_} * (g.data_start - g.root_sectors) + uint64_t{index} * fat::kDirEntrySize;
  return uint64_t{sector_size_} * (g.data_start + uint64_t{spc_} * clusters[index / per_cluster]) +
         uint64_t{index % per_cluster} * fat::kDirEntrySize;
}

// Handles one 8.3 entry in a fixed order: label, sanity of cluster and size, filter, listing
// callback, then the directory or file itself. An entry that returns early at the filter is
// neither counted in `live` nor followed, so nothing below a left-out directory is visited.
void FatWalker::ScanEntry(uint8_t* buffer, uint32_t index, uint32_t long_entries, const std::vector<uint32_t>& clusters,
                          const Node* node, bool root, uint32_t& live) {
  uint8_t* e = buffer + size_t{index} * fat::kDirEntrySize;
  const fat::DirEntryView d(e);
  if (d.is_volume_label()) {
    if (root) {
      if (label_.OnRootLabel(e) && s_.full_check)
        check_.Add(0, "boot sector label", "the boot sector's label differs from the root's label entry", true, 0);
    } else {
      live += long_entries + 1;
    }
    return;
  }
  int32_t c = v_.FirstCluster(e);
  uint64_t size = d.size();
  const bool directory = d.is_directory();
  // Kept in members because WalkFileChain and the name check build their messages without being
  // handed the entry.
  entry_ = e;
  entry_node_ = node;
  if (s_.full_check) check_.CheckEntryNames(e, long_entries, [this] { return Where(); });
  // From here on the file is treated as having no cluster. Its chain is not marked reached, so a
  // whole-tree walk frees it unless another entry holds it.
  if (!directory && size == 0 && c >= 0) {
    check_.Add(0, Where(), "empty file that holds cluster " + std::to_string(c + 2), true, 0x1);
    c = fat::kEntryNoCluster;
  }
  if (directory && size != 0) ThrowAt<CorruptDirectory>(13, kSiteFile, Where() + ", a directory with a size");
  uint32_t t = 0;
  if (size != 0 || directory) {
    // The range is checked first because the filter and the table are both indexed by this
    // cluster.
    if (c < 0 || static_cast<uint32_t>(c) >= v_.clusters())
      ThrowAt<CorruptDirectory>(14, kSiteFile, Where() + ", first cluster " + std::to_string(c + 2) + " outside the volume");
    // A legacy image holds no data of filtered-out files: the filter is
    // asked before the cluster's FAT entry.
    const bool kept = s_.filter == nullptr || s_.filter->Test(static_cast<uint32_t>(c));
    if (s_.legacy_image && !kept) return;
    if (!table_.IsUsed(static_cast<uint32_t>(c)))
      ThrowAt<CorruptFAT>(15, kSiteFile, Where() + ", first cluster " + std::to_string(c + 2) + " is free");
    if (!kept) {
      // The 8.3 entry and its long-name entries before it.
      if (visitors_.filter != nullptr) visitors_.filter->OnLeftOut(buffer, index - long_entries, index);
      // Each slot gets its own position: a run of long-name entries can cross from one cluster
      // into another that is not next to it on the volume.
      if (visitors_.image != nullptr)
        for (uint32_t j = index - long_entries; j <= index; ++j)
          visitors_.image->OnLeftOut(EntryPosition(j, clusters, node));
      return;
    }
    t = table_.IndexOf(static_cast<uint32_t>(c));
  }
  const uint32_t per_cluster = cluster_bytes_ / fat::kDirEntrySize;
  const uint64_t position = EntryPosition(index, clusters, node);
  const bool is_excluded_entry = s_.excluded_entry_position != 0 && position == s_.excluded_entry_position;
  bool included = true;
  if (s_.callback != nullptr) {
    FatSelectionVisitor& selection = *visitors_.selection;
    uint64_t k = 0;
    // A directory's size field is zero, so its length comes from the chain. A file's is rounded up
    // from its size: 4097 bytes in 4096-byte clusters take (4097 - 1) / 4096 + 1 = 2.
    if (directory)
      k = ChainLength(t);
    else if (size != 0)
      k = (size - 1) / cluster_bytes_ + 1;
    static const Common::Utf16String kEmpty;
    FatFileInfo info(static_cast<uint32_t>(s_.context), node != nullptr ? node->path : kEmpty, e, long_entries, position,
                     k * cluster_bytes_);
    if (!IsSafeEntryName(info.name_begin(), info.name_length()))
      ThrowAt<CorruptDirectory>(16, kSiteFile, Where() + ", a name no file may carry");
    int code;
    Common::Utf16String name(info.name_begin(), info.name_length());
    // The callback is asked only if the entry is not excluded and no code 2 was inherited from
    // above. Codes 0 to 2 include the entry, 3 and 4 leave it out; 1, 2 and 4 descend into a
    // directory, and 2 also includes everything below it unasked. So 4 skips a directory but still
    // looks inside.
    if ((s_.exclude_system_files && IsDosSystemFileNameW(name.c_str(), root)) || is_excluded_entry)
      code = 3;
    else if (node != nullptr && node->inherit)
      code = 2;
    else
      code = s_.callback->Visit(&info);
    // Any code outside 0 to 4 ends the whole walk.
    if (code < 0 || code > 4) throw Canceled(17, kSiteFile);
    included = code <= 2;
    // An empty file has no cluster the selection could leave out: its
    // entries (the 8.3 one and its long names) are shown deleted instead.
    if (!included && !directory && size == 0) {
      for (uint32_t j = index - long_entries; j <= index; ++j) {
        const uint64_t at = EntryPosition(j, clusters, node);
        selection.AddDeleted(at / sector_size_, static_cast<uint32_t>(at % sector_size_ / fat::kDirEntrySize));
      }
    }
    if (included && !directory && size == 0)
      selection.AddEmpty(node == nullptr ? FatEmptyEntry{std::nullopt, index}
                                         : FatEmptyEntry{table_.IndexOf(clusters[index / per_cluster]), index % per_cluster});
    if (included && node != nullptr) {
      // The list runs from the nearest directory upwards. A selected directory has all its
      // ancestors selected already, so the loop can stop at the first one found.
      for (uint32_t a : node->ancestors) {
        const uint32_t ta = table_.IndexOf(a);
        if (selection.IsSelected(ta)) break;
        selection.SelectChain(table_, ta);
      }
    }
    if (directory) {
      Queue(static_cast<uint32_t>(c), node, code == 1 || code == 2 || code == 4, code == 2, &info.path());
      if (included) selection.SelectChain(table_, t);
    }
  }
  live += long_entries + 1;
  if (directory) {
    if (root) boot_.OnRootDirectory(d, static_cast<uint32_t>(c));
    if (s_.callback == nullptr) {
      // With system files excluded, a root-only walk also reads the directories directly in the
      // root, but none below them.
      const bool descend = s_.whole_tree || (root && s_.exclude_system_files);
      Queue(static_cast<uint32_t>(c), node, descend, false, nullptr);
    }
    return;
  }
  // A file.
  bool system = false;
  // In a listing walk the same exclusions were already turned into code 3 above.
  if (s_.callback == nullptr) {
    if (is_excluded_entry) {
      system = true;
      // Tells After that the entry was found and need not be read separately.
      excluded_holder_.reset();
    } else if (s_.exclude_system_files && IsDosSystemFileName(ShortName(e).c_str(), root)) {
      system = true;
    }
  }
  // Counted directly, as there is no chain to walk and StoreFileSize refuses zero.
  if (size == 0) {
    ++counts_.files;
    return;
  }
  // Only the head is noted; the chain is still walked and counted below, so its clusters are
  // marked reached.
  if (system) exclusion_.SetAside(t);
  if (size == sector_size_) {
    // An absolute sector, so the volume's own start is added. For start 63, data from sector 100,
    // 8 sectors per cluster and cluster index 5 it is 63 + 100 + 40 = 203.
    const uint64_t sector = v_.start() + v_.geometry().data_start + uint64_t{static_cast<uint32_t>(c)} * spc_;
    boot_.OnOneSectorFile(d, root, node != nullptr ? std::optional<uint32_t>(node->first) : std::nullopt, sector);
  }
  if (visitors_.image != nullptr) visitors_.image->OnFileData(static_cast<uint32_t>(c), size);
  Common::Md5Digest* md5 = nullptr;
  if (visitors_.hash != nullptr && !system && included) md5 = visitors_.hash->StartFile(e, position);
  // `size` goes in by reference and can come back smaller for a swap file, so the counts and the
  // tail bytes below must use it after this call. A 10000-byte file in 4096-byte clusters ends in
  // its third cluster with 2288 bytes unused.
  const uint32_t last = WalkFileChain(t, size, included && s_.callback != nullptr, d.NameIs("WIN386  SWP"), md5);
  StoreFileSize(c, size, false);
  // The bytes of a legacy image's last block that hold no file data.
  if (visitors_.fill != nullptr && size % cluster_bytes_ != 0)
    visitors_.fill->OnLegacyTail(last, static_cast<uint32_t>(cluster_bytes_ - size % cluster_bytes_));
  if (md5 != nullptr) visitors_.hash->FinishFile(static_cast<uint32_t>(c), *md5);
}

// Covers the file's size with its chain: a cluster met twice is a
// cross-link, a chain that ends early is a short file (WIN386.SWP is cut to
// its chain), a chain that runs on is cut at the file's size.
uint32_t FatWalker::WalkFileChain(uint32_t t, uint64_t& size, bool selected, bool swap_file, Common::Md5Digest* md5) {
  uint64_t covered = 0;
  uint32_t cur = t;
  for (;;) {
    // Marks are set cluster by cluster, so this also catches a chain that loops into itself or
    // runs into a cluster marked bad.
    if (visited_.Test(cur))
      ThrowAt<CorruptFAT>(18, kSiteFile, Where() + ", cluster " + std::to_string(table_.ClusterOf(cur) + 2) + " in two chains");
    visited_.Set(cur, true);
    if (selected) visitors_.selection->Select(cur);
    if (visitors_.touch != nullptr) visitors_.touch->OnFileCluster(table_.ClusterOf(cur));
    covered += cluster_bytes_;
    const int32_t v = Next(cur);
    // For 10000 bytes and 4096-byte clusters `covered` goes 4096, 8192, 12288, so the third
    // cluster must be the last. Whatever else it leads to is cut there, and the rest of the chain
    // stays unreached for After to deal with.
    if (covered >= size) {
      if (v != fat::kEndOfChain) {
        repairs_.CutAt(cur);
        check_.Add(0, Where() + ", cluster " + std::to_string(table_.ClusterOf(cur) + 2),
                   "chain longer than the file (cut at its size)", true, 0x1);
      }
      return cur;
    }
    if (v == fat::kEndOfChain) {
      if (swap_file) {
        check_.Add(0, Where(), "swap file shorter than its size", true, 0x1);
        size = covered;
        return cur;
      }
      const std::string at = Where() + ", chain ends at cluster " + std::to_string(table_.ClusterOf(cur) + 2) + " before the size";
      // A volume already flagged as repaired, before or during this walk, reports a damaged table;
      // otherwise the short chain is reported as a wrong file size.
      if (((s_.volume_flags | check_.flags()) & 0x1) != 0) ThrowAt<CorruptFAT>(19, kSiteFile, at);
      ThrowAt<InvalidFileSize>(20, kSiteFile, at);
    }
    if (v < 0)
      ThrowAt<CorruptFAT>(21, kSiteFile, Where() + ", cluster " + std::to_string(table_.ClusterOf(cur) + 2) +
                                             (v == fat::kInvalidCluster ? " leads to a free cluster" : " leads to a bad or invalid value"));
    cur = static_cast<uint32_t>(v);
    // Only the clusters after the first are added here; the first one is handed to FinishFile.
    if (md5 != nullptr) FatHashVisitor::OnFileCluster(*md5, table_.ClusterOf(cur));
  }
}

// Adds one file or directory to the counts and passes its sector count to the fill visitor.
// `cluster` is signed because it can also be a code for the fixed root or for no cluster, which
// the range tests below keep away from the table.
void FatWalker::StoreFileSize(int64_t cluster, uint64_t size, bool directory) {
  if (size == 0) ThrowInternalError(22, kSiteFile, "Internal error: zero size in StoreFileSize");
  const int32_t root_code = v_.geometry().root.EntryCode();
  if (directory && cluster == root_code) counts_.root_entries_in_use = static_cast<uint32_t>(size / 32);
  if (directory) {
    ++counts_.directories;
  } else {
    ++counts_.files;
    counts_.file_bytes += size;
  }
  uint64_t s = (size + sector_size_ - 1) / sector_size_;
  if (visitors_.fill != nullptr && cluster >= 0 && cluster != root_code && static_cast<uint64_t>(cluster) < v_.clusters() &&
      table_.IsUsed(static_cast<uint32_t>(cluster)))
    visitors_.fill->OnChain(table_, table_.IndexOf(static_cast<uint32_t>(cluster)), s, directory);
  // Slot k gets the clusters needed if a cluster had 2^k sectors, from 1 to 128. Halving with
  // rounding up at each step equals dividing once and rounding up: 11 sectors give 11, 6, 3, 2, 1,
  // 1, 1, 1.
  for (int k = 0; k < 8; ++k) {
    counts_.cluster_counts[k] += static_cast<uint32_t>(s);
    s = (s + 1) / 2;
  }
}

// Builds the place text from the raw entry, keeping the padding, so "README  TXT" shows as "README
// .TXT". Bytes outside printable ASCII become "?", which keeps damaged names from garbling a
// message.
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

}  // namespace resizer
