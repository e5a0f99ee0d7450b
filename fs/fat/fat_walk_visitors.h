// The visitors of the FAT directory walker that collect for the volume (check findings, a listing's selection,
// cluster fill, digests, boot-sector copies, the label, directory clusters, set-aside chains, table repairs) or act
// on it (touching clusters, deleting filtered entries); each owns what it gathers and hands it over when the walk ends.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/bitmap.h"
#include "engine/check_findings.h"
#include "engine/number_array.h"
#include "foundation/common/md5_digest.h"
#include "foundation/common/utf8.h"
#include "fs/fat/fat_structures.h"
#include "fs/fat/fat_table.h"

namespace resizer {

class FatVolume;

// The first cluster index of a file or directory and the MD5 of its entry
// (or entries) and chain.
struct FatHashRecord {
  uint32_t cluster;
  uint8_t digest[16];
};

// ---------------------------------------------------------------------------
// FatCheckVisitor
//
// The findings of one walk and the volume's flag bits it raises (0x1
// repaired in memory, 0x4 orphan long-name entries), appended to the
// volume's once the walk ends. The full check's looks at names and at what
// follows a directory's end marker are its own; the walker asks for them
// only on a check's walk.
// ---------------------------------------------------------------------------
class FatCheckVisitor {
 public:
  // A finding, and flag bit `flag` on the volume when it is not 0.
  void Add(uint32_t code, std::string where, std::string what, bool readable = true, uint32_t flag = 0) {
    flags_ |= flag;
    findings_.Add(code, std::move(where), std::move(what), readable, flag);
  }
  // Flag bits without a finding.
  void AddFlags(uint32_t flags) { flags_ |= flags; }
  uint32_t flags() const { return flags_; }
  const CheckFindings& findings() const { return findings_; }

  // A new directory: names met twice are counted afresh.
  void OnDirectoryStart() { short_names_.clear(); }
  // The 8.3 entry `e` with `long_entries` long-name entries before it:
  // characters the format forbids, a name a lister refuses, a short name met
  // twice in the directory. `where` gives the entry's place, asked only for a
  // finding.
  void CheckEntryNames(const uint8_t* e, uint32_t long_entries, const std::function<std::string()>& where);
  // A finding for the first entry in use among entries [from, entries) of a
  // directory (`of`: " of the root", " of the directory at cluster N"),
  // past its end marker.
  void CheckPastEnd(const uint8_t* entries_data, uint32_t from, uint32_t entries, const std::string& of);

 private:
  CheckFindings findings_;
  uint32_t flags_ = 0;
  std::unordered_set<std::string> short_names_;
  Common::Utf16String name_;  // the entry's name, reused from entry to entry
};

// An entry an image shows deleted: entry `index` of the chunk that starts at
// `sector`.
struct FatDeletedEntry {
  uint64_t sector;
  uint32_t index;
};

// A selected empty file: its 8.3 entry's slot in the directory cluster of
// table index `directory` (none: slot in the fixed root).
struct FatEmptyEntry {
  std::optional<uint32_t> directory;
  uint32_t slot;
};

// ---------------------------------------------------------------------------
// FatSelectionVisitor
//
// What a listing walk's traversal callback selected: the table indexes of
// the selected chains (with every ancestor directory of a selected entry),
// the entries of left-out empty files an image shows deleted, and the
// selected empty files. Replaces the volume's selection at the end.
// ---------------------------------------------------------------------------
class FatSelectionVisitor {
 public:
  explicit FatSelectionVisitor(uint32_t used_clusters) : selected_(used_clusters) {}

  void Select(uint32_t t) { selected_.Set(t, true); }
  bool IsSelected(uint32_t t) const { return selected_.Test(t); }
  // Selects the chain from table index `t`, following `table` (at most its
  // used cluster count of steps).
  void SelectChain(const FatTable& table, uint32_t t);
  void AddDeleted(uint64_t sector, uint32_t index) { deleted_.push_back({sector, index}); }
  void AddEmpty(const FatEmptyEntry& entry) { empty_.push_back(entry); }

  Bitmap& selected() { return selected_; }
  std::vector<FatDeletedEntry>& deleted() { return deleted_; }
  std::vector<FatEmptyEntry>& empty() { return empty_; }

 private:
  Bitmap selected_;
  std::vector<FatDeletedEntry> deleted_;
  std::vector<FatEmptyEntry> empty_;
};

// ---------------------------------------------------------------------------
// FatFillVisitor
//
// How much of each cluster of a chain holds data, per table index. A resize
// source's walk records, for clusters of more than one sector, used sectors
// - 1 (files) or one base-spc digit of a directory's sector count - 1; with
// 1-sector clusters one fill bit per directory cluster instead. A legacy
// image's hash walk records the bytes of a file's last block that hold no
// data. Each form starts empty and replaces the volume's at the end.
// ---------------------------------------------------------------------------
class FatFillVisitor {
 public:
  // The resize source's fill, for clusters of `sectors_per_cluster` sectors.
  static FatFillVisitor ForSource(uint32_t used_clusters, uint32_t sectors_per_cluster);
  // The legacy image's tail bytes, for clusters of `cluster_bytes` bytes.
  static FatFillVisitor ForLegacyTails(uint32_t used_clusters, uint32_t cluster_bytes);

  // A chain from table index `t` holding `sectors` sectors of data, followed
  // through `table` (source form only).
  void OnChain(const FatTable& table, uint32_t t, uint64_t sectors, bool directory);
  // The last cluster `last` of a file holds `bytes` bytes of no data (legacy form).
  void OnLegacyTail(uint32_t last, uint32_t bytes);

  // What the walk collected; the forms not collected stay empty.
  std::optional<NumberArray>& cluster_fill() { return cluster_fill_; }
  std::optional<Bitmap>& directory_fill() { return directory_fill_; }

 private:
  FatFillVisitor() = default;
  uint32_t sectors_per_cluster_ = 0;  // 0: the legacy form
  std::optional<NumberArray> cluster_fill_;
  std::optional<Bitmap> directory_fill_;
};

// ---------------------------------------------------------------------------
// FatHashVisitor
//
// The digests of a hash walk: one per directory (its entries and chain) and
// one per file (its entry without the access date, and its chain), taken
// only when wanted and never for a file whose entry position is in
// `unhashed` (sorted). One digest at a time; made at the first use, so a
// walk without digests never loads libcrypto.
// ---------------------------------------------------------------------------
class FatHashVisitor {
 public:
  FatHashVisitor(bool wanted, const std::vector<uint64_t>& unhashed) : wanted_(wanted), unhashed_(unhashed) {}

  bool wanted() const { return wanted_; }
  // A directory from cluster index `first`: `bytes` bytes of entries read
  // over the cluster indexes `clusters`.
  void OnDirectory(uint32_t first, const uint8_t* entries, size_t bytes, const std::vector<uint32_t>& clusters);
  // Starts the digest of the file whose entry `entry` is at byte `position`;
  // null when it takes none.
  Common::Md5Digest* StartFile(const uint8_t* entry, uint64_t position);
  // The next cluster index of the file's chain.
  static void OnFileCluster(Common::Md5Digest& md5, uint32_t cluster);
  // Ends the file digest started for first cluster index `cluster`.
  void FinishFile(uint32_t cluster, Common::Md5Digest& md5);

  std::vector<FatHashRecord>& records() { return records_; }

 private:
  Common::Md5Digest& Start();
  const bool wanted_;
  const std::vector<uint64_t>& unhashed_;
  std::unique_ptr<Common::Md5Digest> md5_;
  std::vector<FatHashRecord> records_;
};

// ---------------------------------------------------------------------------
// FatBootCopyVisitor
//
// The boot-sector copies a volume carries as files: a one-sector
// BOOTSECT.DOS in the root and BOOTSECT.DAT in the root's console directory
// CMDCONS. Starts from what the volume knew and hands back what it found.
// ---------------------------------------------------------------------------
class FatBootCopyVisitor {
 public:
  struct Places {
    uint64_t boot_sector_copy = 0;     // absolute sector, 0: none
    uint64_t console_boot_sector = 0;  // absolute sector, 0: none
    std::optional<uint32_t> console_directory;  // cluster index of CMDCONS
  };

  explicit FatBootCopyVisitor(const Places& known) : places_(known) {}
  // A directory entry in the root naming cluster index `cluster`.
  void OnRootDirectory(const fat::DirEntryView& d, uint32_t cluster);
  // A one-sector file at absolute `sector`, in the root or in the directory
  // from cluster index `directory` (none: the fixed root).
  void OnOneSectorFile(const fat::DirEntryView& d, bool root, std::optional<uint32_t> directory, uint64_t sector);

  const Places& places() const { return places_; }

 private:
  Places places_;
};

// ---------------------------------------------------------------------------
// FatLabelVisitor
//
// The root directory's label entry. Starts from the volume's label (the
// boot sector's, or the one an earlier walk found) and follows every label
// entry of the root; the volume takes the last one when the walk ends.
// ---------------------------------------------------------------------------
class FatLabelVisitor {
 public:
  explicit FatLabelVisitor(const uint8_t* volume_label11) { std::memcpy(label_, volume_label11, 11); }
  // A label entry of the root (its first 11 bytes); true when it differs
  // from the label known so far.
  bool OnRootLabel(const uint8_t* field11) {
    const bool differs = std::memcmp(label_, field11, 11) != 0;
    std::memcpy(label_, field11, 11);
    seen_ = true;
    return differs;
  }
  // True once the root held a label entry.
  bool seen() const { return seen_; }
  const uint8_t* label() const { return label_; }

 private:
  uint8_t label_[11];
  bool seen_ = false;
};

// ---------------------------------------------------------------------------
// FatDirectoryVisitor
//
// The table indexes of the clusters that hold directories (the root's
// included when it lies in clusters), for a resize source and a hash walk.
// ---------------------------------------------------------------------------
class FatDirectoryVisitor {
 public:
  explicit FatDirectoryVisitor(uint32_t used_clusters) : clusters_(used_clusters) {}
  void OnDirectoryCluster(uint32_t t) { clusters_.Set(t, true); }
  Bitmap& clusters() { return clusters_; }

 private:
  Bitmap clusters_;
};

// ---------------------------------------------------------------------------
// FatTableRepairs
//
// What a walk repairs in the FAT table: chains cut at their file's size
// (their last cluster becomes the end of the chain) and, after a walk of the
// whole tree, the clusters no entry reached (freed: the invalid value). The
// walk reads the table through ValueOf, so its later steps see the cuts; the
// volume applies both once the walk ends.
// ---------------------------------------------------------------------------
class FatTableRepairs {
 public:
  // The table value of table index `t` whose stored value is `stored`.
  int32_t ValueOf(uint32_t t, int32_t stored) const {
    return cuts_.empty() || cuts_.count(t) == 0 ? stored : fat::kEndOfChain;
  }
  void CutAt(uint32_t t) { cuts_.insert(t); }
  // The clusters the walk reached (per table index): every other one is freed.
  void SetReached(Bitmap&& reached) { reached_.emplace(std::move(reached)); }

  const std::unordered_set<uint32_t>& cuts() const { return cuts_; }
  const std::optional<Bitmap>& reached() const { return reached_; }

 private:
  std::unordered_set<uint32_t> cuts_;
  std::optional<Bitmap> reached_;
};

// ---------------------------------------------------------------------------
// FatExclusionVisitor
//
// The chains a walk sets aside (swap and system files left out of the
// used-cluster bitmap, the excluded entry's file), by their first table
// index; the volume frees them in its bitmap (TakeKeptClusters).
// ---------------------------------------------------------------------------
class FatExclusionVisitor {
 public:
  void SetAside(uint32_t head) { heads_.push_back(head); }
  std::vector<uint32_t>& heads() { return heads_; }

 private:
  std::vector<uint32_t> heads_;
};

// ---------------------------------------------------------------------------
// FatTouchVisitor
//
// A snapshot copy's walk reads every cluster of every file once, so that the
// snapshot holds them: consecutive clusters are merged into one read of the
// volume (into no buffer). A legacy image is no snapshot source: its volume
// makes no such visitor.
// ---------------------------------------------------------------------------
class FatTouchVisitor {
 public:
  explicit FatTouchVisitor(FatVolume& volume) : volume_(volume) {}
  // The next cluster index of a file.
  void OnFileCluster(uint32_t cluster) {
    if (count_ != 0 && cluster == first_ + count_) {
      ++count_;
      return;
    }
    Flush();
    first_ = cluster;
    count_ = 1;
  }
  // Reads the clusters gathered so far.
  void Flush();

 private:
  FatVolume& volume_;
  uint32_t first_ = 0;
  uint32_t count_ = 0;
};

// ---------------------------------------------------------------------------
// FatFilterVisitor
//
// After a copy with a file filter: the entries (with their long-name
// entries) of files and directories the filter left out are marked deleted
// (0xE5) in the directory the walk read, and each changed directory is
// written back to the volume when the walk leaves it.
// ---------------------------------------------------------------------------
class FatFilterVisitor {
 public:
  explicit FatFilterVisitor(FatVolume& volume) : volume_(volume) {}
  // Entries [first, last] of the directory in `entries` are left out.
  void OnLeftOut(uint8_t* entries, uint32_t first, uint32_t last);
  // The end of a directory: written back when changed, the fixed root when
  // `clusters` is null, else over the cluster indexes `clusters`.
  void OnDirectoryEnd(const uint8_t* entries, const std::vector<uint32_t>* clusters);

 private:
  FatVolume& volume_;
  bool changed_ = false;
};

// ---------------------------------------------------------------------------
// FatImageVisitor
//
// An image's walk, with the image's clusters as the walk's filter: the byte
// positions on the volume of the entries (with their long-name entries) of
// files and directories whose first cluster is outside the image (the image
// shows them deleted), and per file with data in the image its first
// cluster and the bytes of its last cluster past its size. Both lists are
// sorted when the walk ends (Finish).
// ---------------------------------------------------------------------------
class FatImageVisitor {
 public:
  FatImageVisitor(std::vector<uint64_t>& deleted, std::vector<std::pair<uint32_t, uint32_t>>& tails,
                  uint64_t cluster_bytes)
      : deleted_(deleted), tails_(tails), cluster_bytes_(cluster_bytes) {}
  // The entry at byte `position` of the volume is left out of the image.
  void OnLeftOut(uint64_t position) { deleted_.push_back(position); }
  // A file of `size` bytes (not 0) whose chain starts at cluster index `first`.
  void OnFileData(uint32_t first, uint64_t size) {
    const uint32_t tail = static_cast<uint32_t>((cluster_bytes_ - size % cluster_bytes_) % cluster_bytes_);
    if (tail != 0) tails_.emplace_back(first, tail);
  }
  void Finish();

 private:
  std::vector<uint64_t>& deleted_;
  std::vector<std::pair<uint32_t, uint32_t>>& tails_;
  const uint64_t cluster_bytes_;
};

}  // namespace resizer
