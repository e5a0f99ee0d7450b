// The FAT processors' reader of the legacy image format: a volume stored as chunks (fat_legacy_image.h), read
// through the disk's ranged reads.
#include "fs/fat/fat_legacy_image.h"

#include <algorithm>

#include "engine/engine_errors.h"
#include "engine/fs_processor.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100021;

}  // namespace

uint32_t FatLegacyImage::Begin(uint32_t disk_chunk_bytes, uint32_t sector_size) {
  factor_ = 0;
  chunk_bytes_ = 0;
  if (!enabled_) return 0;
  if (disk_chunk_bytes == 0 || disk_chunk_bytes > kMaxChunkBytes || disk_chunk_bytes % sector_size != 0)
    throw UnsupportedImageVersion(1, kSiteFile);
  chunk_bytes_ = disk_chunk_bytes;
  return disk_chunk_bytes;
}

void FatLegacyImage::CheckWholeClusters(uint32_t chunk_bytes, uint64_t cluster_bytes) const {
  if (chunk_bytes % cluster_bytes != 0) throw UnsupportedImageVersion(2, kSiteFile);
}

uint32_t FatLegacyImage::LayOut(uint32_t factor, uint32_t cluster_sectors) {
  factor_ = factor;
  cluster_sectors_ = cluster_sectors;
  return cluster_sectors * factor;
}

// NOTE: the enlarged view's data area reaches past the volume's end (cluster
// indexes keep their numbers while clusters grow k times), so a data-area
// request is bounded by the cluster count and each piece by the volume.
bool FatLegacyImage::Locate(uint64_t at, uint64_t remaining, uint64_t chunk_sectors, const fat::FatGeometry& g,
                            uint32_t cluster_sectors, uint32_t clusters, uint64_t volume_sectors, Piece& piece) const {
  const bool laid_out = factor_ != 0;
  const uint64_t fats_start = g.reserved_sectors;
  const uint64_t fats_end = g.reserved_sectors + uint64_t{g.fat_count} * g.sectors_per_fat;
  if (laid_out && at >= g.data_start) {
    // A cluster of the enlarged view is the block at its cluster number.
    const uint64_t unit = (at - g.data_start) / cluster_sectors;
    piece.offset = (at - g.data_start) % cluster_sectors;
    if (unit >= clusters) return false;
    piece.chunk = g.data_start + unit * cluster_sectors_;
    piece.sectors = std::min<uint64_t>(cluster_sectors - piece.offset, remaining);
    return true;
  }
  // Region chunks: from the start of the reserved area, of the FAT copy
  // holding the sector, or of the root directory region.
  uint64_t base = 0, end = laid_out ? fats_start : volume_sectors;
  if (laid_out && at >= fats_start && at < fats_end) {
    base = fats_start + (at - fats_start) / g.sectors_per_fat * g.sectors_per_fat;
    end = base + g.sectors_per_fat;
  } else if (laid_out && at >= fats_end) {
    base = fats_end;
    end = g.data_start;
  }
  if (at >= end) return false;
  piece.chunk = base + (at - base) / chunk_sectors * chunk_sectors;
  piece.offset = at - piece.chunk;
  piece.sectors = std::min({chunk_sectors - piece.offset, remaining, end - at});
  return true;
}

// Reads through the chunks: each piece by one ranged read of the disk.
void FatLegacyImage::ReadSectors(FSProcessor& volume, const fat::FatGeometry& g, uint64_t sector, uint32_t count,
                                 void* buffer) const {
  Fdisk::SimpleDisk* disk = volume.disk();
  if (disk == nullptr) ThrowInternalError(5, kSiteFile, "Internal error: attempt to read outside partition");
  const uint32_t sector_size = volume.sector_size();
  const uint64_t volume_sectors = volume.fs_size();
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const uint64_t chunk_sectors = chunk_bytes_ / sector_size;
  uint64_t at = sector, remaining = count;
  while (remaining > 0) {
    Piece piece;
    if (!Locate(at, remaining, chunk_sectors, g, volume.sectors_per_block(), volume.block_count(), volume_sectors, piece))
      ThrowInternalError(laid_out() && at >= g.data_start ? 6 : 7, kSiteFile, "Internal error: attempt to read outside partition");
    if (piece.chunk >= volume_sectors) ThrowInternalError(3, kSiteFile, "Internal error: attempt to read outside partition");
    const Common::Error result =
        disk->ReadRange(volume.start() + piece.chunk, piece.offset * sector_size, piece.sectors * sector_size, out);
    if (result.GetCode() != 0) throw MakeReadError(4, kSiteFile, result);
    volume.PollCancel();
    out += piece.sectors * sector_size;
    at += piece.sectors;
    remaining -= piece.sectors;
  }
}

}  // namespace resizer
