// The FAT processors' reader of the legacy image format: a volume stored as chunks, read through the disk's ranged
// reads.
//
// Layout of a legacy image (chunk = the disk's legacy chunk size, a whole
// number k of clusters; each chunk is addressed by the volume sector at which
// it starts and read by byte ranges within it):
//   - the reserved area in chunks from sector 0, cut at its end;
//   - the FAT copy in use in chunks from its first sector, cut at its end;
//     its entries link only block starts (below);
//   - the FAT12/FAT16 root directory region in chunks from the end of the FAT
//     copies up to the data area;
//   - the data area as blocks of up to k clusters taken along each chain; a
//     block is one chunk at the sector of its first cluster and holds the
//     block's clusters in chain order (bytes past a file's end may be left
//     out and read as zeros).
// Read that way the volume is a FAT volume whose clusters are k times larger
// (one block each) but keep their numbers: AdjustForLegacyImage multiplies
// sectors per cluster by k, and the reader maps a data-area sector of that
// view (data start + cluster index x k x cluster sectors + offset) back to
// the block at data start + cluster index x cluster sectors.
#include <algorithm>
#include <cstring>

#include "engine/engine_errors.h"
#include "fs/fat/fat_processor.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100021;

}  // namespace

void FATProcessor::EnableLegacyImageFormat() { legacy_image_ = true; }

// The disk's chunk size, checked before anything is read: the disk must be a
// legacy image and its chunks whole sectors of a bounded size.
void FATProcessor::BeginLegacyImage() {
  legacy_chunk_size_ = 0;
  legacy_factor_ = 0;
  if (!legacy_image_) return;
  const uint32_t chunk = disk_ != nullptr ? disk_->GetLegacyChunkSize() : 0;
  if (chunk == 0 || chunk > kMaxLegacyChunkBytes || chunk % sector_size_ != 0)
    throw UnsupportedImageVersion(1, kSiteFile);
  legacy_chunk_size_ = chunk;
}

void FATProcessor::AdjustForLegacyImage() {
  if (!legacy_image_) return;
  const uint64_t cluster_bytes = uint64_t{sector_size_} * sectors_per_block_;
  if (legacy_chunk_size_ % cluster_bytes != 0) throw UnsupportedImageVersion(2, kSiteFile);
  SetChunkSize(legacy_chunk_size_);
  legacy_factor_ = chunk_size_;
  legacy_cluster_sectors_ = sectors_per_block_;
  sectors_per_block_ *= legacy_factor_;
}

// One piece: `bytes` bytes from `byte_offset` into the chunk at `chunk`.
void FATProcessor::ReadLegacyPiece(uint64_t chunk, uint64_t byte_offset, uint64_t bytes, uint8_t* out) {
  if (chunk >= fs_size_) ThrowInternalError(3, kSiteFile, "Internal error: attempt to read outside partition");
  const Common::Error result = disk_->ReadRange(start_ + chunk, byte_offset, bytes, out);
  if (result.GetCode() != 0) throw MakeReadError(4, kSiteFile, result);
  CheckCancel();
}

// NOTE: the enlarged view's data area reaches past the volume's end (cluster
// indexes keep their numbers while clusters grow k times), so a data-area
// request is bounded by the cluster count and each piece by the volume.
void FATProcessor::ReadLegacySectors(uint64_t sector, uint32_t count, void* buffer) {
  if (disk_ == nullptr) ThrowInternalError(5, kSiteFile, "Internal error: attempt to read outside partition");
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const uint64_t chunk_sectors = legacy_chunk_size_ / sector_size_;
  const bool laid_out = legacy_factor_ != 0;
  const uint64_t fats_start = geometry_.reserved_sectors;
  const uint64_t fats_end = geometry_.reserved_sectors + uint64_t{geometry_.fat_count} * geometry_.sectors_per_fat;
  uint64_t at = sector, remaining = count;
  while (remaining > 0) {
    uint64_t key, offset, n;
    if (laid_out && at >= geometry_.data_start) {
      // A cluster of the enlarged view is the block at its cluster number.
      const uint64_t unit = (at - geometry_.data_start) / sectors_per_block_;
      offset = (at - geometry_.data_start) % sectors_per_block_;
      if (unit >= block_count_) ThrowInternalError(6, kSiteFile, "Internal error: attempt to read outside partition");
      key = geometry_.data_start + unit * legacy_cluster_sectors_;
      n = std::min<uint64_t>(sectors_per_block_ - offset, remaining);
    } else {
      // Region chunks: from the start of the reserved area, of the FAT copy
      // holding the sector, or of the root directory region.
      uint64_t base = 0, end = laid_out ? fats_start : fs_size_;
      if (laid_out && at >= fats_start && at < fats_end) {
        base = fats_start + (at - fats_start) / geometry_.sectors_per_fat * geometry_.sectors_per_fat;
        end = base + geometry_.sectors_per_fat;
      } else if (laid_out && at >= fats_end) {
        base = fats_end;
        end = geometry_.data_start;
      }
      if (at >= end) ThrowInternalError(7, kSiteFile, "Internal error: attempt to read outside partition");
      key = base + (at - base) / chunk_sectors * chunk_sectors;
      offset = at - key;
      n = std::min({chunk_sectors - offset, remaining, end - at});
    }
    ReadLegacyPiece(key, offset * sector_size_, n * sector_size_, out);
    out += n * sector_size_;
    at += n;
    remaining -= n;
  }
}

}  // namespace resizer
