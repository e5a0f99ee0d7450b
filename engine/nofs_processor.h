// The no-file-system processor (type 0): unformatted or unrecognised space, copied sector by sector.
#pragma once

#include "engine/fs_processor.h"

namespace resizer {

// Accepts every area and treats every sector as data. It copies raw (also
// between disks of different sector sizes, padding a last larger sector with
// zeros), formats by wiping the places where file systems keep their
// signatures (the first 68 KiB and the last 512 bytes), and after a copy of an
// NTFS, HPFS or FAT volume rewrites the geometry and hidden-sector fields of
// its boot sector and of the boot-sector copy named by the first special sector.
// A copy between two disks reads while a worker writes (four-part ring).
class NoFSProcessor : public FSProcessor {
 public:
  NoFSProcessor();
  ~NoFSProcessor() override;

  uint32_t GetFSType() const override { return kFSNone; }
  void ReadSuperblock() override;
  void ReadControlStructures(uint32_t, const PartitionInformation*) override {}
  void PrepareSnapshot() override {}
  void CalculateParameters(const VolumeParameters* parameters, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void Format() override;
  void ReplayJournal(const VolumeParameters* parameters) override;
  void GetPartitionInformation(PartitionInformation& record) override;
  void SetPartitionInformation(const PartitionInformation& record) override;
  void GetBitmap(Bitmap&) override {}
  std::unique_ptr<ChunkEnumerator> CreateChunkEnumerator(const Bitmap& used) override;

  // Rewrites geometry (byte 24) and hidden sectors (byte 28) of a 512-byte
  // boot sector (0x55 0xAA at 510, 0xE9 or 0xEB at 0); false, unchanged, otherwise.
  bool FixBootSector(uint8_t* sector, uint32_t hidden) const;
  // Fixes the boot sector and its copy in place on the disk.
  void FixBootSectors();
  // Fixes the boot sectors among `count` sectors from relative sector `first` in `buffer`.
  void FixBootInBuffer(uint64_t first, uint32_t count, uint8_t* buffer);
  // Enables the fix-up for a copied NTFS, HPFS or FAT volume unless the
  // parameters keep boot sectors; hidden sectors = start - boot base.
  void SetupBootFixup(const VolumeParameters* parameters);

  bool boot_fixup_enabled() const { return fix_boot_sectors_; }

 private:
  bool fix_boot_sectors_ = false;
  uint32_t boot_hidden_sectors_ = 0;
  // The figures of the volume this processor copies or stands for (type 0:
  // plain unformatted space).
  PartitionInformation source_;
};

}  // namespace resizer
