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

#include "engine/engine_errors.h"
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
  const fat::FatGeometry& g = *p_.geometry;
  FatTable& table = *p_.table;
  table.Clear(p_.clusters);
  p_.boot->Start(*p_.variant, g.reserved_sectors, p_.sector_size);
  table.InitValues(0);
  if (!p_.variant->fat32()) {
    // The fixed root's image: empty but for the label entry.
    const uint32_t entries = g.root_sectors * (p_.sector_size / fat::kDirEntrySize);
    RelabelRoot(p_.boot->ResetFixedRoot(size_t{g.root_sectors} * p_.sector_size, p_.sector_size), entries);
  } else if (p_.request->other_type == 0) {
    // A new volume's root: one cluster, the end of its chain.
    table.SetUsed(FatFormatter::NewRootCluster(g, p_.clusters), true);
    table.InitValues(1);
    table.SetValue(0, fat::kEndOfChain);
  }
}

void FatBootWriter::Write() {
  FSProcessor& engine = *p_.engine;
  const fat::FatGeometry& g = *p_.geometry;
  const uint32_t ss = p_.sector_size, spc = p_.sectors_per_cluster;
  engine.UpdateProgress();
  uint8_t* b = p_.boot->image();
  // What the boot area of this planned volume records.
  FatBootAreaPlan plan;
  plan.sector_size = ss;
  plan.sectors_per_cluster = spc;
  plan.geometry = g;
  plan.total_sectors = p_.volume_sectors;
  plan.hidden_sectors = p_.request->hidden_sectors;
  plan.disk_geometry = engine.GetDiskGeometry();
  plan.dirty = p_.request->dirty;
  if (p_.request->label_set) {
    std::array<uint8_t, 11> label;
    std::memcpy(label.data(), p_.label->BootSectorField(), 11);
    plan.label = label;
  }
  plan.free_clusters = p_.clusters - p_.table->used_count();
  plan.first_free_cluster = FatFirstFreeClusterNumber(*p_.table, p_.clusters);
  p_.variant->WriteParameterBlock(FatFormatter(plan), b, p_.clusters);
  engine.WriteSectors(0, g.reserved_sectors, b);
  for (uint32_t copy = 0; copy < g.fat_count; ++copy) WriteFat(copy);
  if (!p_.variant->fat32()) {
    engine.WriteSectors(g.data_start - g.root_sectors, g.root_sectors, p_.boot->fixed_root());
  } else if (p_.request->other_type == 0) {
    AlignedBuffer root(size_t{spc} * ss, ss);
    std::memset(root.Get(), 0, root.Size());
    RelabelRoot(root.Get(), spc * (ss / fat::kDirEntrySize));
    engine.WriteSectors(g.data_start + uint64_t{spc} * *g.root.cluster(), spc, root.Get());
  }
  engine.UpdateProgress();
}

// ---- any volume ----

void FatBootWriter::WriteFat(uint32_t copy) {
  FSProcessor& engine = *p_.engine;
  WriteFatCopy(*p_.table, *p_.geometry, p_.variant->TableShape(p_.clusters, p_.sector_size), p_.clusters, p_.sector_size,
               copy, [&engine](uint64_t sector, uint32_t count, const void* data) { engine.WriteSectors(sector, count, data); });
  engine.UpdateProgress();
}

void FatBootWriter::WriteBackup(const uint8_t* sector) {
  if (const uint32_t backup = p_.variant->BackupBootSector(p_.geometry->reserved_sectors))
    p_.engine->WriteSectors(backup, 1, sector);
}

void FatBootWriter::RelabelRoot(uint8_t* entries, uint32_t count) {
  FatVolumeLabel& volume_label = *p_.label;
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
  if (!volume_label.blank()) {
    if (out >= count) throw ResizeRequired(4, kSiteFile);
    uint8_t* e = entries + size_t{out} * fat::kDirEntrySize;
    std::memset(e, 0, fat::kDirEntrySize);
    std::memcpy(e, volume_label.field(), 11);
    const fat::MutableDirEntryView label(e);
    label.set_attributes(fat::kAttrVolumeLabel);
    label.set_stamps(volume_label.EntryStamp());
    ++out;
  }
  std::memset(entries + size_t{out} * fat::kDirEntrySize, 0, size_t{count - out} * fat::kDirEntrySize);
}

void FatBootWriter::Relabel() {
  FSProcessor& engine = *p_.engine;
  const fat::FatGeometry& g = *p_.geometry;
  const FatTable& table = *p_.table;
  const uint32_t ss = p_.sector_size, spc = p_.sectors_per_cluster;
  const bool fixed = !p_.variant->fat32();
  // The root's sector runs, in the order its entries follow.
  std::vector<std::pair<uint64_t, uint32_t>> runs;
  uint32_t entries = 0;
  if (fixed) {
    const uint32_t per_sector = ss / fat::kDirEntrySize;
    if ((p_.root_entries_in_use + per_sector - 1) / per_sector > g.root_sectors) throw ResizeRequired(5, kSiteFile);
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
    if ((p_.root_entries_in_use + per_cluster - 1) / per_cluster > chain.size()) throw ResizeRequired(11, kSiteFile);
    for (uint32_t c : chain) runs.emplace_back(g.data_start + uint64_t{spc} * c, spc);
    entries = static_cast<uint32_t>(chain.size()) * per_cluster;
  }
  AlignedBuffer buffer(size_t{entries} * fat::kDirEntrySize, ss);
  size_t at = 0;
  for (const auto& run : runs) {
    p_.volume->ReadDataSectors(run.first, run.second, buffer.Get() + at);
    at += size_t{run.second} * ss;
  }
  RelabelRoot(buffer.Get(), entries);
  AlignedBuffer sector(ss, ss);
  engine.ReadSectors(0, 1, sector.Get());
  if (!fat::IsFATBootSector(sector.Get())) throw InvalidFileSystem(fixed ? 6 : 12, kSiteFile);
  at = 0;
  for (const auto& run : runs) {
    engine.WriteSectors(run.first, run.second, buffer.Get() + at);
    at += size_t{run.second} * ss;
  }
  std::memcpy(sector.Get() + p_.variant->LabelOffset(), p_.label->BootSectorField(), 11);
  if (p_.request->dirty) p_.variant->SetDirtyFlag(sector.Get());
  engine.WriteSectors(0, 1, sector.Get());
  WriteBackup(sector.Get());
}

void ReadFatReservedSectors(FatVolume& volume, uint32_t count, uint8_t* buffer) {
  const uint32_t n = std::min(count, volume.geometry().reserved_sectors);
  if (n != 0) volume.ReadDataSectors(0, n, buffer);
}

// ---- the volume's writing operations ----

FatBootWriter FATProcessor::OpenBootWriter() {
  FatBootWriter::Parts parts;
  parts.variant = &variant_;
  parts.geometry = &geometry_;
  parts.table = &table_;
  parts.boot = &boot_;
  parts.request = &layout_request_;
  parts.label = &volume_label_;
  parts.sector_size = sector_size_;
  parts.sectors_per_cluster = sectors_per_block_;
  parts.clusters = block_count_;
  parts.volume_sectors = fs_size_;
  parts.root_entries_in_use = root_entries_in_use_;
  parts.engine = this;
  parts.volume = volume_.get();
  return FatBootWriter(parts);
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
    AlignedBuffer sector(sector_size_, sector_size_);
    ReadSectors(0, 1, sector.Get());
    if (!fat::IsFATBootSector(sector.Get())) throw InvalidFileSystem(14, kSiteFile);
    variant_.SetDirtyFlag(sector.Get());
    progress_.SetCallback(nullptr, nullptr);
    WriteSectors(0, 1, sector.Get());
    OpenBootWriter().WriteBackup(sector.Get());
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
  // 1. Geometry, hidden sectors and the dirty flag.
  if (!p.keep_boot_sectors || p.set_dirty) {
    if (!p.keep_boot_sectors) {
      const fat::MutableBootSectorView bs(s);
      bs.set_disk_geometry(GetDiskGeometry());
      bs.set_hidden_sectors(static_cast<uint32_t>(start_ - p.boot_base));
    }
    if (p.set_dirty) variant_.SetDirtyFlag(s);
    WriteSectors(0, 1, s);
    OpenBootWriter().WriteBackup(s);
  }
  if (!selection_.active()) {
    // 2. Mirror the copy in use.
    if (geometry_.fat_count < 2) return;
    const uint32_t piece = std::max<uint32_t>(1, std::min(GetMaxIoBufferSize() / sector_size_, geometry_.sectors_per_fat));
    AlignedBuffer buffer(size_t{piece} * sector_size_, sector_size_);
    const uint64_t from = geometry_.reserved_sectors + uint64_t{geometry_.sectors_per_fat} * geometry_.fat_copy_in_use;
    for (uint32_t done = 0; done < geometry_.sectors_per_fat;) {
      const uint32_t n = std::min(piece, geometry_.sectors_per_fat - done);
      ReadSectors(from + done, n, buffer.Get());
      for (uint32_t copy = 0; copy < geometry_.fat_count; ++copy)
        if (copy != geometry_.fat_copy_in_use)
          WriteSectors(geometry_.reserved_sectors + uint64_t{geometry_.sectors_per_fat} * copy + done, n, buffer.Get());
      done += n;
    }
    return;
  }
  // 3. Delete the left-out files and write the FATs without their clusters.
  walks_.RemovingFiltered(*volume_);
  FatBootWriter writer = OpenBootWriter();
  for (uint32_t copy = 0; copy < geometry_.fat_count; ++copy) writer.WriteFat(copy);
  // The in-memory state follows the written FAT: freed clusters lose their
  // used bits.
  ReadFATs(false);
  if (GetFSType() == kFSFAT32) {
    const uint32_t info = Common::Le16(s + 48);
    if (info != 0 && info < geometry_.reserved_sectors) {
      AlignedBuffer fsinfo(sector_size_, sector_size_);
      ReadSectors(info, 1, fsinfo.Get());
      uint8_t* f = fsinfo.Get();
      if (Common::Le32(f) == 0x41615252 && Common::Le32(f + 484) == 0x61417272) {
        Common::PutLe32(f + 488, free_blocks_);
        Common::PutLe32(f + 492, FatFirstFreeClusterNumber(table_, block_count_));
        WriteSectors(info, 1, f);
        if (geometry_.reserved_sectors > info + 6 && Common::Le16(s + 50) == 6) WriteSectors(info + 6, 1, f);
      }
    }
  }
}

}  // namespace resizer
