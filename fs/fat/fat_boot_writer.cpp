// FatBootWriter (the boot area, FAT copies and root of a new layout, the backup boot sector, the relabelling of a
// volume) and the volume's writing operations it serves: the label, the dirty flag, the snapshot copy and the fix-up
// of a volume that was copied or restored.
//
// The FAT copies are packed by WriteFatCopy (fat_table_writer.h): end of
// chain 0xFFF / 0xFFFF / 0x0FFFFFFF, bad cluster 0xFF7 / 0xFFF7 /
// 0x0FFFFFF7, and the invalid mark (lost clusters, the clusters of left-out
// files) as 0, free.
//
// Post-copy fix-up (ReplayJournal), in order:
//  1. sector 0 gets the disk's geometry and the hidden sectors of its new
//     place (unless kept) and the dirty flag (when asked); the backup too;
//  2. without a file filter, the FAT copy in use is copied over the others;
//  3. with one, the tree is scanned again, deleting the entries of left-out
//     files, and every FAT copy is written from the table; FAT32 gets its
//     FSInfo free count and next-free hint rewritten.
#include "fs/fat/fat_boot_writer.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "engine/fs_processor.h"
#include "fs/fat/fat_formatter.h"
#include "fs/fat/fat_processor.h"
#include "fs/fat/fat_structures.h"
#include "fs/fat/fat_table_writer.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x5010000A;

}  // namespace

// ---- a new layout ----

void FatBootWriter::Prepare() {
  const fat::FatGeometry& g = volume_.geometry();
  const uint32_t ss = volume_.sector_size();
  FatTable& table = volume_.table();
  table.Clear(volume_.clusters());
  boot_.Start(volume_.variant(), g.reserved_sectors, ss);
  table.InitValues(0);
  if (!volume_.variant().fat32()) {
    // The fixed root's image: empty but for the label entry.
    const uint32_t entries = g.root_sectors * (ss / fat::kDirEntrySize);
    RelabelRoot(boot_.ResetFixedRoot(size_t{g.root_sectors} * ss, ss), entries);
  } else if (request_.other_type == 0) {
    // A new volume's root: one cluster, the end of its chain.
    table.SetUsed(FatFormatter::NewRootCluster(g, volume_.clusters()), true);
    table.InitValues(1);
    table.SetValue(0, fat::kEndOfChain);
  }
}

void FatBootWriter::Write() {
  const fat::FatGeometry& g = volume_.geometry();
  const uint32_t ss = volume_.sector_size(), spc = volume_.cluster_sectors(), clusters = volume_.clusters();
  engine_.UpdateProgress();
  uint8_t* b = boot_.image();
  // What the boot area of this planned volume records.
  FatBootAreaPlan plan;
  plan.sector_size = ss;
  plan.sectors_per_cluster = spc;
  plan.geometry = g;
  plan.total_sectors = volume_.volume_sectors();
  plan.hidden_sectors = request_.hidden_sectors;
  plan.disk_geometry = engine_.GetDiskGeometry();
  plan.dirty = request_.dirty;
  if (request_.label_set) {
    std::array<uint8_t, 11> label;
    std::memcpy(label.data(), label_.BootSectorField(), 11);
    plan.label = label;
  }
  plan.free_clusters = clusters - volume_.table().used_count();
  plan.first_free_cluster = FatFirstFreeClusterNumber(volume_.table(), clusters);
  volume_.variant().WriteParameterBlock(FatFormatter(plan), b, clusters);
  volume_.WriteSectors(0, g.reserved_sectors, b);
  WriteFats();
  if (!volume_.variant().fat32()) {
    volume_.WriteSectors(g.data_start - g.root_sectors, g.root_sectors, boot_.fixed_root());
  } else if (request_.other_type == 0) {
    AlignedBuffer root(size_t{spc} * ss, ss);
    std::memset(root.Get(), 0, root.Size());
    RelabelRoot(root.Get(), spc * (ss / fat::kDirEntrySize));
    volume_.WriteSectors(g.data_start + uint64_t{spc} * *g.root.cluster(), spc, root.Get());
  }
  engine_.UpdateProgress();
}

// ---- any volume ----

void FatBootWriter::WriteFat(uint32_t copy) {
  FatVolume& v = volume_;
  WriteFatCopy(v.table(), v.geometry(), v.variant().TableShape(v.clusters(), v.sector_size()), v.clusters(),
               v.sector_size(), copy,
               [&v](uint64_t sector, uint32_t count, const void* data) { v.WriteSectors(sector, count, data); });
  engine_.UpdateProgress();
}

void FatBootWriter::WriteFats() {
  for (uint32_t copy = 0; copy < volume_.geometry().fat_count; ++copy) WriteFat(copy);
}

void FatBootWriter::MirrorFatInUse() {
  const fat::FatGeometry& g = volume_.geometry();
  const uint32_t ss = volume_.sector_size();
  if (g.fat_count < 2) return;
  const uint32_t piece = std::max<uint32_t>(1, std::min(GetMaxIoBufferSize() / ss, g.sectors_per_fat));
  AlignedBuffer buffer(size_t{piece} * ss, ss);
  const uint64_t from = g.reserved_sectors + uint64_t{g.sectors_per_fat} * g.fat_copy_in_use;
  for (uint32_t done = 0; done < g.sectors_per_fat;) {
    const uint32_t n = std::min(piece, g.sectors_per_fat - done);
    volume_.ReadSectors(from + done, n, buffer.Get());
    for (uint32_t copy = 0; copy < g.fat_count; ++copy)
      if (copy != g.fat_copy_in_use)
        volume_.WriteSectors(g.reserved_sectors + uint64_t{g.sectors_per_fat} * copy + done, n, buffer.Get());
    done += n;
  }
}

void FatBootWriter::RewriteFsInfo(const uint8_t* boot_sector, uint32_t free_clusters) {
  const fat::FatGeometry& g = volume_.geometry();
  const uint32_t ss = volume_.sector_size();
  const uint32_t info = Common::Le16(boot_sector + 48);
  if (info == 0 || info >= g.reserved_sectors) return;
  AlignedBuffer fsinfo(ss, ss);
  volume_.ReadSectors(info, 1, fsinfo.Get());
  uint8_t* f = fsinfo.Get();
  if (Common::Le32(f) != 0x41615252 || Common::Le32(f + 484) != 0x61417272) return;
  Common::PutLe32(f + 488, free_clusters);
  Common::PutLe32(f + 492, FatFirstFreeClusterNumber(volume_.table(), volume_.clusters()));
  volume_.WriteSectors(info, 1, f);
  if (g.reserved_sectors > info + 6 && Common::Le16(boot_sector + 50) == 6) volume_.WriteSectors(info + 6, 1, f);
}

void FatBootWriter::WriteBackup(const uint8_t* sector) {
  if (const uint32_t backup = volume_.variant().BackupBootSector(volume_.geometry().reserved_sectors))
    volume_.WriteSectors(backup, 1, sector);
}

void FatBootWriter::FixUpBootSector(uint8_t* sector, bool keep, uint32_t hidden_sectors, bool dirty) {
  if (keep && !dirty) return;
  if (!keep) {
    const fat::MutableBootSectorView bs(sector);
    bs.set_disk_geometry(engine_.GetDiskGeometry());
    bs.set_hidden_sectors(hidden_sectors);
  }
  if (dirty) volume_.variant().SetDirtyFlag(sector);
  volume_.WriteSectors(0, 1, sector);
  WriteBackup(sector);
}

void FatBootWriter::RelabelRoot(uint8_t* entries, uint32_t count) {
  uint32_t out = 0;
  // Entries move only down, over entries the reader has handed out.
  fat::DirectoryEntries reader(entries, count);
  for (fat::DirectoryEntry r; reader.Next(r);) {
    if (r.orphan) continue;
    const uint8_t* e = entries + size_t{r.first} * fat::kDirEntrySize;
    // The old label goes: the new one is appended below.
    if (r.long_entries == 0 && (e[11] & fat::kAttrVolumeLabel) != 0) continue;
    const uint32_t n = r.long_entries;
    if (out != r.first) std::memmove(entries + size_t{out} * fat::kDirEntrySize, e, size_t{n + 1} * fat::kDirEntrySize);
    out += n + 1;
  }
  if (!label_.blank()) {
    if (out >= count) throw ResizeRequired(4, kSiteFile);
    uint8_t* e = entries + size_t{out} * fat::kDirEntrySize;
    std::memset(e, 0, fat::kDirEntrySize);
    std::memcpy(e, label_.field(), 11);
    const fat::MutableDirEntryView label(e);
    label.set_attributes(fat::kAttrVolumeLabel);
    label.set_stamps(label_.EntryStamp());
    ++out;
  }
  std::memset(entries + size_t{out} * fat::kDirEntrySize, 0, size_t{count - out} * fat::kDirEntrySize);
}

void FatBootWriter::Relabel() {
  const fat::FatGeometry& g = volume_.geometry();
  const FatTable& table = volume_.table();
  const uint32_t ss = volume_.sector_size(), spc = volume_.cluster_sectors();
  const uint32_t in_use = volume_.root_entries_in_use();
  const bool fixed = !volume_.variant().fat32();
  // The root's sector runs, in the order its entries follow.
  std::vector<std::pair<uint64_t, uint32_t>> runs;
  uint32_t entries = 0;
  if (fixed) {
    const uint32_t per_sector = ss / fat::kDirEntrySize;
    if ((in_use + per_sector - 1) / per_sector > g.root_sectors) throw ResizeRequired(5, kSiteFile);
    runs.emplace_back(g.data_start - g.root_sectors, g.root_sectors);
    entries = g.root_sectors * per_sector;
  } else {
    if (!table.ranked() || !g.root.cluster().has_value() || !table.IsUsed(*g.root.cluster()))
      throw CorruptFAT(7, kSiteFile);
    std::vector<uint32_t> chain;
    uint32_t t = table.IndexOf(*g.root.cluster());
    for (;;) {
      if (chain.size() >= table.used_count()) throw CorruptFAT(8, kSiteFile);
      chain.push_back(table.ClusterOf(t));
      const int32_t v = table.Value(t);
      if (v == fat::kEndOfChain) break;
      if (v < 0) throw CorruptFAT(9, kSiteFile);
      t = static_cast<uint32_t>(v);
    }
    if ((std::numeric_limits<uint32_t>::max() / spc) / ss < chain.size()) throw NotEnoughMemory(10, kSiteFile);
    const uint32_t per_cluster = static_cast<uint32_t>(uint64_t{spc} * ss / fat::kDirEntrySize);
    if ((in_use + per_cluster - 1) / per_cluster > chain.size()) throw ResizeRequired(11, kSiteFile);
    for (uint32_t c : chain) runs.emplace_back(g.data_start + uint64_t{spc} * c, spc);
    entries = static_cast<uint32_t>(chain.size()) * per_cluster;
  }
  AlignedBuffer buffer(size_t{entries} * fat::kDirEntrySize, ss);
  size_t at = 0;
  for (const auto& run : runs) {
    volume_.ReadDataSectors(run.first, run.second, buffer.Get() + at);
    at += size_t{run.second} * ss;
  }
  RelabelRoot(buffer.Get(), entries);
  AlignedBuffer sector(ss, ss);
  volume_.ReadSectors(0, 1, sector.Get());
  if (!fat::IsFATBootSector(sector.Get())) throw InvalidFileSystem(fixed ? 6 : 12, kSiteFile);
  at = 0;
  for (const auto& run : runs) {
    volume_.WriteSectors(run.first, run.second, buffer.Get() + at);
    at += size_t{run.second} * ss;
  }
  std::memcpy(sector.Get() + volume_.variant().LabelOffset(), label_.BootSectorField(), 11);
  if (request_.dirty) volume_.variant().SetDirtyFlag(sector.Get());
  volume_.WriteSectors(0, 1, sector.Get());
  WriteBackup(sector.Get());
}

void FatBootWriter::MarkDirty() {
  const uint32_t ss = volume_.sector_size();
  AlignedBuffer sector(ss, ss);
  volume_.ReadSectors(0, 1, sector.Get());
  if (!fat::IsFATBootSector(sector.Get())) throw InvalidFileSystem(14, kSiteFile);
  volume_.variant().SetDirtyFlag(sector.Get());
  volume_.WriteSectors(0, 1, sector.Get());
  WriteBackup(sector.Get());
}

void ReadFatReservedSectors(FatVolume& volume, uint32_t count, uint8_t* buffer) {
  const uint32_t n = std::min(count, volume.geometry().reserved_sectors);
  if (n != 0) volume.ReadDataSectors(0, n, buffer);
}

// ---- the volume's writing operations ----

FatBootWriter FATProcessor::OpenBootWriter() {
  return FatBootWriter(*volume_, boot_, layout_request_, volume_label_, *this);
}

void FATProcessor::SetParameters(const VolumeParameters* parameters) {
  if (parameters == nullptr) return;
  if (parameters->label_present) {
    ReadControlStructures(1, nullptr);
    if (!volume_label_.SetWide(parameters->label)) throw UnableToSetVolumeLabel(13, kSiteFile);
    layout_request_.dirty = parameters->set_dirty;
    progress_.SetCallback(nullptr, nullptr);
    OpenBootWriter().Relabel();
  } else if (parameters->set_dirty) {
    progress_.SetCallback(nullptr, nullptr);
    OpenBootWriter().MarkDirty();
  }
}

// ---- snapshot copy ----

void FATProcessor::Copy() {
  const uint64_t before = sectors_written_;
  const uint64_t in_use = geometry_.reserved_sectors + uint64_t{geometry_.sectors_per_fat} * geometry_.fat_copy_in_use;
  const uint64_t in_use_end = in_use + variant_.FatSectors(block_count_, sector_size_);
  const uint64_t all_end = geometry_.reserved_sectors + uint64_t{geometry_.sectors_per_fat} * geometry_.fat_count;
  const uint64_t after = all_end > in_use_end ? all_end - in_use_end : 0;
  StartProgress(before + uint64_t{block_count_} * sectors_per_block_ + in_use + after);
  CopyChunks(true, geometry_.data_start, sectors_per_block_, block_count_, nullptr);
  if (in_use != 0) CopyChunks(false, 0, 1, static_cast<uint32_t>(in_use), nullptr);
  if (after != 0) CopyChunks(false, in_use_end, 1, static_cast<uint32_t>(after), nullptr);
  CheckCopiedSectorCount();
  walks_.Touching(*volume_);
}

// ---- post-copy fix-up ----

void FATProcessor::ReplayJournal(const VolumeParameters* parameters) {
  const VolumeParameters defaults;
  const VolumeParameters& p = parameters != nullptr ? *parameters : defaults;
  AlignedBuffer sector(sector_size_, sector_size_);
  ReadSectors(0, 1, sector.Get());
  uint8_t* s = sector.Get();
  if (!fat::IsFATBootSector(s)) throw InvalidFileSystem(20, kSiteFile);
  if (!geometry_.root.known()) {
    // A processor made from a stored record knows no FAT32 root cluster.
    const uint32_t root = Common::Le32(s + 44);
    if (root < 2 || root - 2 >= block_count_) throw InvalidFileSystem(21, kSiteFile);
    geometry_.root = fat::RootPlace::AtCluster(root - 2);
  }
  FatBootWriter writer = OpenBootWriter();
  // 1. Geometry, hidden sectors and the dirty flag.
  writer.FixUpBootSector(s, p.keep_boot_sectors, static_cast<uint32_t>(start_ - p.boot_base), p.set_dirty);
  if (!selection_.active()) {
    // 2. Mirror the copy in use.
    writer.MirrorFatInUse();
    return;
  }
  // 3. Delete the left-out files and write the FATs without their clusters.
  walks_.RemovingFiltered(*volume_);
  writer.WriteFats();
  // The in-memory state follows the written FAT: freed clusters lose their
  // used bits.
  ReadFATs(false);
  if (GetFSType() == kFSFAT32) writer.RewriteFsInfo(s, free_blocks_);
}

}  // namespace resizer
