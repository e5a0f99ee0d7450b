// A test disk that serves a FAT volume in the legacy chunked image layout, built from a flat image of the volume.
#pragma once

#include <orvik/simple_disk.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orvik_test {

// LegacyImageDisk
//
// Holds the chunks of a legacy image made from the bytes of a FAT12, FAT16
// or FAT32 volume with `clusters_per_chunk` clusters per chunk:
//   - the reserved area in chunks from sector 0, cut at its end;
//   - the FAT copy in use in chunks from its start, cut at its end, holding a
//     generated FAT in which only block starts carry values (the next block
//     start of the chain, or end of chain); bad clusters are shown free;
//   - the FAT12/FAT16 root directory region in chunks from the end of the
//     FAT copies to the data area;
//   - one chunk per block: up to k clusters taken along a chain, stored at
//     the block's first cluster's sector, in chain order.
// Only ReadRange (chunk start sector, byte offset, byte length) reads;
// bytes past a chunk's stored data read as zeros, a sector that starts no
// chunk fails, and Op fails for every request, so a reader that ignores the
// layout cannot succeed. GetLegacyChunkSize answers k x cluster bytes, or
// `reported_chunk_bytes` when that is not 0. Not safe for concurrent use.
class LegacyImageDisk : public Fdisk::SimpleDisk {
 public:
  LegacyImageDisk(const std::vector<uint8_t>& volume, uint32_t clusters_per_chunk, uint32_t reported_chunk_bytes = 0);

  Common::Error Op(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) override;
  uint32_t GetLegacyChunkSize() override { return chunk_bytes_; }
  Common::Error ReadRange(uint64_t sector, uint64_t byte_offset, uint64_t byte_length, void* buffer) override;

  // The first clusters (cluster index = number - 2) of the data chunks.
  const std::vector<uint32_t>& block_starts() const { return block_starts_; }
  uint64_t range_reads() const { return range_reads_; }

 private:
  uint32_t chunk_bytes_ = 0;
  std::map<uint64_t, std::vector<uint8_t>> chunks_;
  std::vector<uint32_t> block_starts_;
  uint64_t range_reads_ = 0;
};

// Reads a whole file into bytes (empty when it cannot be read).
std::vector<uint8_t> ReadWholeFile(const std::string& path);

}  // namespace orvik_test
