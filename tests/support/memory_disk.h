// An in-memory sector device for unit tests and fuzz targets, with a scriptable snapshot.
#pragma once

#include <orvik/simple_disk.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace orvik_test {

// A disk whose sectors live in a byte vector. Reads and writes outside the
// disk and codes other than Read and Write fail with an error value; nothing
// is ever silently accepted. Faults (bad sectors, failing writes, read-only)
// come from wrapping it in a FaultInjectingDisk. Needs no GoogleTest. Safe for
// concurrent use (one mutex guards the bytes and the counters).
class MemoryDisk : public Fdisk::SimpleDisk {
 public:
  MemoryDisk(uint32_t sector_size, uint64_t sector_count);
  // A disk holding `bytes`, cut to whole sectors.
  MemoryDisk(uint32_t sector_size, std::vector<uint8_t> bytes);

  Common::Error Op(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) override;

  // Direct access to the bytes (no faults, no counting).
  std::vector<uint8_t>& bytes() { return bytes_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  uint8_t* SectorData(uint64_t sector) { return bytes_.data() + sector * sector_size_; }

  uint64_t reads() const;
  uint64_t writes() const;
  uint64_t sectors_written() const;

  // Snapshot behaviour (defaults are the base's: no snapshot).
  void SetSnapshotPosition(Fdisk::SimpleDisk* owner, uint64_t position);
  void SetSnapshotData(std::vector<uint64_t> values);
  // With a bitmap set, CanReportSnapshotBitmap answers true and
  // GetSnapshotBitmap copies it (bit i = block i) into the request.
  void SetSnapshotBitmap(std::vector<uint8_t> bitmap);
  void SetLegacyChunkSize(uint32_t bytes);
  // As a legacy chunked image is read: every sector request (read or write)
  // fails, and ranged reads inside the disk are served from the bytes.
  void SetRangedReadsOnly();
  // Serves a snapshot copy: PrepareSnapshot and DeclareSnapshotLayout succeed,
  // and a read without a buffer (the copy's read into the snapshot) is
  // accepted within the disk and changes nothing.
  void ServeSnapshotCopies();

  Common::Error PrepareSnapshot(uint32_t value) override;
  Common::Error DeclareSnapshotLayout(uint32_t first_sector, uint32_t sectors_per_block,
                                      uint64_t block_count, const uint8_t* used_blocks) override;

  Common::Error GetSnapshotPosition(Fdisk::SimpleDisk*& owner, uint64_t& position) override;
  Common::Error GetSnapshotData(std::vector<uint64_t>& values) override;
  bool CanReportSnapshotBitmap() override;
  Common::Error GetSnapshotBitmap(Fdisk::SnapshotBitmapRequest& request) override;
  uint32_t GetLegacyChunkSize() override;
  Common::Error ReadRange(uint64_t sector, uint64_t byte_offset, uint64_t byte_length, void* buffer) override;

 private:
  mutable std::mutex mutex_;
  uint32_t sector_size_;
  std::vector<uint8_t> bytes_;
  uint64_t reads_ = 0;
  uint64_t writes_ = 0;
  uint64_t sectors_written_ = 0;

  bool has_snapshot_position_ = false;
  Fdisk::SimpleDisk* snapshot_owner_ = nullptr;
  uint64_t snapshot_position_ = UINT64_MAX;
  std::vector<uint64_t> snapshot_data_;
  bool has_snapshot_bitmap_ = false;
  std::vector<uint8_t> snapshot_bitmap_;
  uint32_t legacy_chunk_size_ = 0;
  bool serves_snapshot_copies_ = false;
  bool ranged_reads_only_ = false;
};

}  // namespace orvik_test
