// The FAT walker's visitors: check findings, selection, cluster fill, digests, boot-sector copies, touching and the filter.
#include "fs/fat/fat_walk_visitors.h"

#include <algorithm>
#include <cstring>

#include "engine/engine_errors.h"
#include "engine/entry_names.h"
#include "fs/fat/fat_file_info.h"
#include "fs/fat/fat_directories.h"
#include "fs/fat/fat_volume.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100044;
constexpr uint8_t kCaseNoShortName = 0x20;  // in the case byte (offset 12)

void AddLe32(Common::Md5Digest& md5, uint32_t v) {
  uint8_t b[4];
  Common::PutLe32(b, v);
  md5.Update(b, 4);
}

// The printable characters no short name may hold: " * + , . / : ; < = > ? [ \ ] |.
bool ForbiddenInShortName(uint8_t ch) {
  switch (ch) {
    case '"': case '*': case '+': case ',': case '.': case '/': case ':': case ';':
    case '<': case '=': case '>': case '?': case '[': case '\\': case ']': case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace

void FatCheckVisitor::CheckEntryNames(const uint8_t* e, uint32_t long_entries, const std::function<std::string()>& where) {
  // Characters no short name may hold (0x05 first stands for 0xE5).
  for (uint32_t k = 0; k < 11; ++k) {
    const uint8_t ch = e[k];
    if ((ch < 0x20 && !(k == 0 && ch == 0x05)) || ch == 0x7f || (k == 0 && ch == ' ') ||
        ForbiddenInShortName(ch)) {
      findings_.Add(kCorruptDirectoryCode, where(), "short name holds a character the format forbids", false);
      break;
    }
  }
  // The case byte's "no short name" bit belongs to an entry whose long name
  // stands for it; alone, the entry has no name at all.
  if (long_entries == 0 && (e[12] & kCaseNoShortName) != 0)
    findings_.Add(kCorruptDirectoryCode, where(), "short entry marked as having no short name, without a long name", false);
  name_.clear();
  AppendFatEntryName(e, long_entries, name_, nullptr);
  if (!IsSafeEntryName(name_.data(), name_.size()))
    findings_.Add(kCorruptDirectoryCode, where(), "a name no file may carry ('/', '..', NUL or empty)", false);
  if (!short_names_.insert(std::string(reinterpret_cast<const char*>(e), 11)).second)
    findings_.Add(kCorruptDirectoryCode, where(), "name met twice in its directory", true);
}

void FatCheckVisitor::CheckPastEnd(const uint8_t* entries_data, uint32_t from, uint32_t entries, const std::string& of) {
  // The walk stops at the end marker; checkers read on, and take what
  // follows for entries.
  for (uint32_t i = from; i < entries; ++i) {
    const uint8_t first = entries_data[size_t{i} * fat::kDirEntrySize];
    if (first == fat::kEntryEnd || first == fat::kEntryDeleted) continue;
    findings_.Add(kCorruptDirectoryCode, "directory entry " + std::to_string(i) + of,
                  "entry in use past the directory's end marker", true);
    return;
  }
}

void FatSelectionVisitor::SelectChain(const FatTable& table, uint32_t t) {
  const uint32_t used = table.used_count();
  for (uint32_t steps = 0; steps <= used && t < used; ++steps) {
    selected_.Set(t, true);
    const int32_t v = table.Value(t);
    if (v < 0) return;
    t = static_cast<uint32_t>(v);
  }
}

FatFillVisitor FatFillVisitor::ForSource(uint32_t used_clusters, uint32_t sectors_per_cluster) {
  FatFillVisitor v;
  v.sectors_per_cluster_ = sectors_per_cluster;
  if (sectors_per_cluster > 1) {
    v.cluster_fill_.emplace();
    v.cluster_fill_->Init(used_clusters, sectors_per_cluster - 1);
  } else {
    v.directory_fill_.emplace(used_clusters);
  }
  return v;
}

FatFillVisitor FatFillVisitor::ForLegacyTails(uint32_t used_clusters, uint32_t cluster_bytes) {
  FatFillVisitor v;
  v.cluster_fill_.emplace();
  v.cluster_fill_->Init(used_clusters, cluster_bytes - 1);
  return v;
}

// From the chain's first table index `t` and its size in sectors:
//  - a file: the used sectors - 1 of every cluster but a last one of 1 sector;
//  - a directory: the digits of sectors - 1 in base sectors-per-cluster,
//    least significant first, one per cluster;
//  - a directory with 1-sector clusters: the fill bits of its first
//    sectors - 1 clusters.
// Every walk follows the chain and stops at its end.
void FatFillVisitor::OnChain(const FatTable& table, uint32_t t, uint64_t sectors, bool directory) {
  const uint32_t spc = sectors_per_cluster_;
  if (spc == 0) return;
  auto advance = [&table, &t]() {
    const int32_t v = table.Value(t);
    if (v < 0) return false;
    t = static_cast<uint32_t>(v);
    return true;
  };
  if (spc == 1) {
    if (!directory) return;
    for (uint64_t n = 0; n + 1 < sectors; ++n) {
      directory_fill_->Set(t, true);
      if (!advance()) return;
    }
    return;
  }
  if (directory) {
    for (uint64_t r = sectors > 0 ? sectors - 1 : 0; r > 0; r /= spc) {
      cluster_fill_->Set(t, static_cast<uint32_t>(r % spc));
      if (r / spc > 0 && !advance()) return;
    }
    return;
  }
  for (uint64_t remaining = sectors; remaining > 1;) {
    const uint64_t m = std::min<uint64_t>(remaining, spc);
    cluster_fill_->Set(t, static_cast<uint32_t>(m - 1));
    remaining -= m;
    if (remaining > 0 && !advance()) return;
  }
}

void FatFillVisitor::OnLegacyTail(uint32_t last, uint32_t bytes) {
  if (sectors_per_cluster_ == 0 && cluster_fill_.has_value()) cluster_fill_->Set(last, bytes);
}

Common::Md5Digest& FatHashVisitor::Start() {
  if (md5_ == nullptr) md5_ = std::make_unique<Common::Md5Digest>();
  if (!md5_->Start()) ThrowNotEnoughMemory();
  return *md5_;
}

void FatHashVisitor::OnDirectory(uint32_t first, const uint8_t* entries, size_t bytes,
                                 const std::vector<uint32_t>& clusters) {
  if (!wanted_) return;
  Common::Md5Digest& md5 = Start();
  md5.Update(entries, bytes);
  for (uint32_t c : clusters) AddLe32(md5, c);
  FinishFile(first, md5);
}

Common::Md5Digest* FatHashVisitor::StartFile(const uint8_t* entry, uint64_t position) {
  if (!wanted_ || std::binary_search(unhashed_.begin(), unhashed_.end(), position)) return nullptr;
  Common::Md5Digest& md5 = Start();
  uint8_t copy[fat::kDirEntrySize];
  std::memcpy(copy, entry, sizeof copy);
  copy[18] = copy[19] = 0;  // the access date
  md5.Update(copy, sizeof copy);
  return &md5;
}

void FatHashVisitor::OnFileCluster(Common::Md5Digest& md5, uint32_t cluster) { AddLe32(md5, cluster); }

void FatHashVisitor::FinishFile(uint32_t cluster, Common::Md5Digest& md5) {
  FatHashRecord r;
  r.cluster = cluster;
  if (!md5.Finish(r.digest)) ThrowInternalError(30, kSiteFile, "Internal error: MD5 digest failed");
  records_.push_back(r);
}

void FatBootCopyVisitor::OnRootDirectory(const fat::DirEntryView& d, uint32_t cluster) {
  if (d.NameIs("CMDCONS    ")) places_.console_directory = cluster;
}

void FatBootCopyVisitor::OnOneSectorFile(const fat::DirEntryView& d, bool root, std::optional<uint32_t> directory,
                                         uint64_t sector) {
  if (root && d.NameIs("BOOTSECTDOS")) places_.boot_sector_copy = sector;
  if (places_.console_directory.has_value() && directory == places_.console_directory && d.NameIs("BOOTSECTDAT"))
    places_.console_boot_sector = sector;
}

void FatTouchVisitor::Flush() {
  if (count_ == 0) return;
  const uint32_t spc = volume_.cluster_sectors();
  volume_.ReadSectors(volume_.geometry().data_start + uint64_t{first_} * spc, count_ * spc, nullptr);
  count_ = 0;
}

void FatImageVisitor::Finish() {
  std::sort(deleted_.begin(), deleted_.end());
  std::sort(tails_.begin(), tails_.end());
}

void FatFilterVisitor::OnLeftOut(uint8_t* entries, uint32_t first, uint32_t last) {
  for (uint32_t j = first; j <= last; ++j) entries[size_t{j} * fat::kDirEntrySize] = fat::kEntryDeleted;
  changed_ = true;
}

void FatFilterVisitor::OnDirectoryEnd(const uint8_t* entries, const std::vector<uint32_t>* clusters) {
  if (!changed_) return;
  if (clusters == nullptr)
    volume_.directories().WriteFixedRoot(entries);
  else
    volume_.directories().WriteClusters(*clusters, entries);
  changed_ = false;
}

}  // namespace resizer
