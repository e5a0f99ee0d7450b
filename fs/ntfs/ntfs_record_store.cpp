// The NTFS record store: record reads and writes through $MFT's runs (with the $MFTMirr copies), and the loading of $MFT's runs and $MFTMirr's count from their records.
#include "fs/ntfs/ntfs_record_store.h"

#include "engine/engine_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_attribute_stream.h"
#include "engine/fs_processor.h"

#include <algorithm>
#include <string>

namespace resizer {

using namespace ntfs;

namespace {

constexpr unsigned kSiteFile = 0x60100010;

// The system record whose field a check of Load found wrong.
[[noreturn]] void Corrupt(unsigned site) {
  const char* where = site < 12 ? "FILE record 0 ($MFT)" : "FILE record 1 ($MFTMirr)";
  ThrowAt<CorruptFileRecord>(site, kSiteFile, where);
}

}  // namespace

uint32_t NtfsRecordStore::record_bytes() const { return geometry_.sectors_per_record * volume_.sector_size(); }
uint32_t NtfsRecordStore::sector_size() const { return volume_.sector_size(); }
uint32_t NtfsRecordStore::sectors_per_cluster() const { return volume_.sectors_per_block(); }
uint32_t NtfsRecordStore::cluster_count() const { return volume_.block_count(); }

uint32_t NtfsRecordStore::ClustersForBits(uint32_t bits) const {
  if (bits == 0) return 0;
  return static_cast<uint32_t>((uint64_t{bits} - 1) / sectors_per_cluster() / sector_size() / 8 + 1);
}

void NtfsRecordStore::ReadSectors(uint64_t sector, uint32_t count, void* buffer) const {
  volume_.ReadSectors(sector, count, buffer);
}

void NtfsRecordStore::WriteSectors(uint64_t sector, uint32_t count, const void* buffer) {
  volume_.WriteSectors(sector, count, buffer);
}

void NtfsRecordStore::Load() {
  const NtfsGeometry& g = geometry_;
  const uint32_t spc = sectors_per_cluster(), spr = g.sectors_per_record;
  // 1. Record 0 from the boot sector's MFT location.
  const uint32_t rb = record_bytes();
  FileRecord mft(*this, false);
  {
    AlignedBuffer first(rb, sector_size());
    ReadSectors(uint64_t{g.mft_cluster} * spc, spr, first.Get());
    mft.Load(kRecordMft, first.Get());
  }
  // 2. Its unnamed $DATA gives the record count.
  const FileRecordHeaderView h(mft.Header());
  if (!h.in_use() || h.base_reference() != 0) Corrupt(1);
  const std::optional<MutableAttributeView> data = mft.FindAttr(kAttrData, 0, nullptr, 0);
  if (!data || !data->non_resident() || data->flags() != 0) Corrupt(2);
  const uint64_t size = data->data_size();
  const uint64_t count = size / rb;
  if (size % rb != 0 || count <= 15 || count > uint64_t{cluster_count()} * spc / spr) Corrupt(3);
  place_.record_count = static_cast<uint32_t>(count);
  // 3. The first $DATA extent through the attribute list is the record's own.
  AttrListContext context(mft);
  FileRecord* holder = nullptr;
  const std::optional<MutableAttributeView> listed = context.FindAttr(&holder, kAttrData, 0);
  if (!listed || listed->data() != data->data()) throw CorruptAttributeList(4, kSiteFile);
  // 4. The extents in VCN order, into fresh runs, so that a second Load
  //    reads what the first did (on both, an extension record of $MFT is
  //    read through the runs added before it).
  StoredRunlist& runlist = place_.runlist;
  runlist = StoredRunlist();
  bool first_run = true;
  ForEachExtent(context, kAttrData, nullptr, 0, [&](const AttributeView a) {
    if (!a.non_resident()) Corrupt(5);
    if (a.lowest_vcn() != runlist.End()) Corrupt(6);
    Runlist runs(cluster_count(), a);
    uint32_t lcn = 0, length = 0;
    uint32_t vcn = static_cast<uint32_t>(a.lowest_vcn());
    while (runs.Next(lcn, length)) {
      if (lcn == kNone) throw CorruptRunList(7, kSiteFile);
      if (first_run) {
        const uint64_t records = uint64_t{length} * spc / spr;
        if (lcn != g.mft_cluster || records < 1) Corrupt(8);
        place_.head_records = static_cast<uint32_t>(std::min<uint64_t>(records, 16));
        first_run = false;
      }
      if (uint64_t{vcn} + length > 0xFFFFFFFFull) throw CorruptRunList(9, kSiteFile);
      runlist.Add(vcn, lcn, length);
      vcn += length;
    }
    if (uint64_t{vcn} != a.highest_vcn() + 1) throw CorruptRunList(10, kSiteFile);
    return true;
  });
  // 5. The runs cover every record.
  const uint64_t need = (count * spr + spc - 1) / spc;
  if (runlist.End() < need) Corrupt(11);

  // 6. $MFTMirr.
  FileRecord mirror(*this, false);
  mirror.Load(kRecordMftMirr, nullptr);
  if (!mirror.InUse()) Corrupt(12);
  const std::optional<MutableAttributeView> m = mirror.FindAttr(kAttrData, 0, nullptr, 0);
  if (!m || !m->non_resident() || m->flags() != 0) Corrupt(13);
  const uint64_t msize = m->data_size();
  const uint64_t mirrored = msize / rb;
  if (msize % rb != 0 || mirrored < 1 || mirrored > count) Corrupt(14);
  Runlist runs(cluster_count(), *m);
  uint32_t lcn = 0, length = 0;
  if (!runs.Next(lcn, length) || lcn != g.mft_mirror_cluster || uint64_t{length} * spc < mirrored * spr) Corrupt(15);
  place_.mirrored_records = static_cast<uint32_t>(mirrored);
}

void NtfsRecordStore::Transfer(bool write, uint8_t* buffer, uint32_t number) const {
  if (delegate_ != nullptr) {
    NtfsRecordStore& d = *delegate_;
    return write ? d.Write(buffer, number) : d.Read(buffer, number);
  }
  if (number >= place_.record_count) throw InvalidFileReference(20, kSiteFile);
  const NtfsGeometry& g = geometry_;
  TransferThroughRunlist(write, buffer, place_.runlist, number, g.sectors_per_record);
  if (write && number < place_.mirrored_records)
    volume_.WriteSectors(
        uint64_t{number} * g.sectors_per_record + uint64_t{g.mft_mirror_cluster} * volume_.sectors_per_block(),
        g.sectors_per_record, buffer);
}

void NtfsRecordStore::TransferMany(bool write, uint8_t* buffer, uint32_t first, uint32_t count) const {
  if (delegate_ != nullptr) {
    NtfsRecordStore& d = *delegate_;
    return write ? d.WriteMany(buffer, first, count) : d.ReadMany(buffer, first, count);
  }
  const uint32_t records = place_.record_count;
  if (count == 0 || first >= records || count > records - first) throw InvalidFileReference(21, kSiteFile);
  const uint32_t s = geometry_.sectors_per_record, c = volume_.sectors_per_block();
  const size_t bytes = size_t{s} * volume_.sector_size();
  if (c < s) {
    // Records of several clusters: each through its own runs.
    for (uint32_t i = 0; i < count; ++i) Transfer(write, buffer + i * bytes, first + i);
    return;
  }
  // Records in whole clusters' slices: one transfer per stretch of adjacent sectors.
  const uint32_t k = c / s;
  uint64_t run_sector = 0;
  uint32_t run_sectors = 0;
  uint8_t* run_at = buffer;
  auto transfer = [&]() {
    if (write)
      volume_.WriteSectors(run_sector, run_sectors, run_at);
    else
      volume_.ReadSectors(run_sector, run_sectors, run_at);
  };
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t n = first + i;
    const uint32_t lcn = place_.runlist.VcnToLcn(n / k);
    if (lcn >= volume_.block_count()) throw InvalidFileReference(22, kSiteFile);
    const uint64_t sector = uint64_t{lcn} * c + uint64_t{n % k} * s;
    if (run_sectors != 0 && sector == run_sector + run_sectors) {
      run_sectors += s;
      continue;
    }
    if (run_sectors != 0) transfer();
    run_sector = sector;
    run_sectors = s;
    run_at = buffer + i * bytes;
  }
  transfer();
  if (!write) return;
  for (uint32_t n = first; n < place_.mirrored_records && n - first < count; ++n)
    volume_.WriteSectors(uint64_t{n} * s + uint64_t{geometry_.mft_mirror_cluster} * c, s,
                         buffer + (n - first) * bytes);
}

void NtfsRecordStore::TransferThroughRunlist(bool write, uint8_t* buffer, const StoredRunlist& runlist, uint32_t n,
                                             uint32_t s) const {
  const uint32_t c = volume_.sectors_per_block();
  auto transfer = [&](uint64_t sector, uint32_t count, uint8_t* at) {
    if (write)
      volume_.WriteSectors(sector, count, at);
    else
      volume_.ReadSectors(sector, count, at);
  };
  if (c >= s) {
    const uint32_t k = c / s;
    const uint32_t lcn = runlist.VcnToLcn(n / k);
    if (lcn >= volume_.block_count()) throw InvalidFileReference(23, kSiteFile);
    transfer(uint64_t{lcn} * c + uint64_t{n % k} * s, s, buffer);
    return;
  }
  const uint32_t m = s / c;
  uint32_t run_first = kNone, run_count = 0;
  uint8_t* at = buffer;
  for (uint32_t i = 0; i < m; ++i) {
    const uint64_t vcn = uint64_t{n} * m + i;
    const uint32_t lcn = vcn > 0xFFFFFFFFull ? kNone : runlist.VcnToLcn(static_cast<uint32_t>(vcn));
    if (lcn >= volume_.block_count()) throw InvalidFileReference(24, kSiteFile);
    if (run_count != 0 && lcn == run_first + run_count) {
      ++run_count;
      continue;
    }
    if (run_count != 0) {
      transfer(uint64_t{run_first} * c, run_count * c, at);
      at += size_t{run_count} * c * volume_.sector_size();
    }
    run_first = lcn;
    run_count = 1;
  }
  transfer(uint64_t{run_first} * c, run_count * c, at);
}

}  // namespace resizer
