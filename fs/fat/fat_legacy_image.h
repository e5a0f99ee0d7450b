// FatLegacyImage: where each sector of a FAT volume stored in the legacy chunked image format lies (which chunk, how
// far into it), and the checks of the disk's chunk size.
#pragma once

#include <cstdint>

#include "fs/fat/fat_boot_sector.h"

namespace resizer {

class FSProcessor;

// ---------------------------------------------------------------------------
// FatLegacyImage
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
// (one block each) but keep their numbers: LayOut multiplies sectors per
// cluster by k, and Locate maps a data-area sector of that view (data start
// + cluster index x k x cluster sectors + offset) back to the block at data
// start + cluster index x cluster sectors.
//
// Until LayOut the whole volume is read in chunks from sector 0 (the boot
// sector is read that way). Reads go through the volume's disk's ranged
// reads (ReadSectors). A value type; used by one thread.
// ---------------------------------------------------------------------------
class FatLegacyImage {
 public:
  static constexpr uint32_t kMaxChunkBytes = 8u << 20;

  // The volume is read from a legacy image (before its boot sector is read).
  void Enable() { enabled_ = true; }
  bool enabled() const { return enabled_; }
  // True once LayOut ran (the data area is read in blocks).
  bool laid_out() const { return factor_ != 0; }

  // The disk's chunk size in bytes (0: the disk is no legacy image), checked
  // before anything is read: whole sectors, at most kMaxChunkBytes. Answers
  // the chunk size to read with (0 when the format is off) or throws
  // UnsupportedImageVersion.
  uint32_t Begin(uint32_t disk_chunk_bytes, uint32_t sector_size);
  // The chunk bytes Begin answered (0: the format is off).
  uint32_t chunk_bytes() const { return chunk_bytes_; }
  // Once the boot sector is read: the chunks of `chunk_bytes` must be whole
  // clusters of `cluster_bytes` bytes, else UnsupportedImageVersion.
  void CheckWholeClusters(uint32_t chunk_bytes, uint64_t cluster_bytes) const;
  // Enlarges the clusters to `factor` clusters (one chunk) of `cluster_sectors`
  // sectors each; answers the enlarged sectors per cluster.
  uint32_t LayOut(uint32_t factor, uint32_t cluster_sectors);

  // One piece of a read: `sectors` sectors from sector `offset` of the chunk
  // keyed by volume sector `chunk`.
  struct Piece {
    uint64_t chunk = 0;
    uint64_t offset = 0;
    uint64_t sectors = 0;
  };
  // The piece that holds volume sector `at` of the (enlarged) view, at most
  // `remaining` sectors long. `cluster_sectors` is the view's sectors per
  // cluster, `clusters` its cluster count and `volume_sectors` the sectors
  // transfers may reach. None (a read outside the volume) when `at` lies past
  // the clusters or the region chunks.
  bool Locate(uint64_t at, uint64_t remaining, uint64_t chunk_sectors, const fat::FatGeometry& g,
              uint32_t cluster_sectors, uint32_t clusters, uint64_t volume_sectors, Piece& piece) const;
  // Reads `count` sectors at `sector` of `volume` (laid out by `g`, its
  // view's sectors per cluster, clusters and sizes), each piece by one
  // ranged read of its disk; a read outside the volume is the internal
  // error, a failed ranged read the read error. Checks for cancel after
  // every piece.
  void ReadSectors(FSProcessor& volume, const fat::FatGeometry& g, uint64_t sector, uint32_t count,
                   void* buffer) const;

 private:
  bool enabled_ = false;
  uint32_t chunk_bytes_ = 0;      // the chunk size reads use (Begin)
  uint32_t factor_ = 0;           // clusters per chunk once laid out
  uint32_t cluster_sectors_ = 0;  // sectors per cluster on the volume
};

}  // namespace resizer
