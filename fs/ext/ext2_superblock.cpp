// Ext2 superblock reading and adoption, and the rewrite of the superblock and descriptor copies.
#include "fs/ext/ext2_processor.h"

#include "engine/engine_errors.h"

#include <algorithm>
#include <cstring>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x40100007;

[[noreturn]] void Invalid(unsigned site) { throw InvalidFileSystem(site, kSiteFile); }

}  // namespace

// Reads the sectors that cover the first 2048 bytes straight from the disk,
// validates the superblock (nothing is derived before it passed) and adopts it.
void Ext2fsProcessor::ReadSuperblock() {
  using namespace ext;
  if (sector_size_ == 0) Invalid(1);
  const uint32_t n = 2047 / sector_size_ + 1;
  if (fs_size_ < n) Invalid(2);
  {
    AlignedBuffer first(size_t{n} * sector_size_, sector_size_);
    ReadSectors(0, n, first.Get());
    volume_.TakeFirstBytes(first.Get());
  }
  volume_.table().Unload();
  journal_.Forget();

  const ExtGeometry g = ValidateSuperblock(volume_.superblock_bytes(), sector_size_, partition_size_, Rules());
  sectors_per_block_ = g.sectors_per_block;
  block_count_ = g.blocks;
  fs_size_ = g.fs_sectors;
  volume_.Adopt(g);
  AdoptSuperblockCopy();
}

void Ext2fsProcessor::ReplayJournal(const VolumeParameters*) {
  ReadSuperblock();
  volume_.ReadGroupDescriptors();
  if (selection_.filter_set()) {
    selection_.RewriteFilteredVolume();
    return;
  }
  formatter_.WriteGroupBackups(sector_size_);
}

}  // namespace resizer
