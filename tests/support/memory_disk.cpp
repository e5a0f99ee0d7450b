// An in-memory sector device for unit tests and fuzz targets, with a scriptable snapshot.
#include "support/memory_disk.h"

#include <algorithm>
#include <cstring>

namespace orvik_test {
namespace {

constexpr unsigned kSiteFile = 0x30200010;
constexpr int kInternal = 0x70001;

}  // namespace

MemoryDisk::MemoryDisk(uint32_t sector_size, uint64_t sector_count)
    : sector_size_(sector_size), bytes_(static_cast<size_t>(sector_size) * sector_count) {
  SetSectorSize(sector_size);
  SetSectorCount(sector_count);
}

MemoryDisk::MemoryDisk(uint32_t sector_size, std::vector<uint8_t> bytes)
    : sector_size_(sector_size), bytes_(std::move(bytes)) {
  const uint64_t sector_count = sector_size == 0 ? 0 : bytes_.size() / sector_size;
  bytes_.resize(static_cast<size_t>(sector_count * sector_size));
  SetSectorSize(sector_size);
  SetSectorCount(sector_count);
}

Common::Error MemoryDisk::Op(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t total = GetSectorCount();
  if (op != Fdisk::DiskOp::Read && op != Fdisk::DiskOp::Write)
    return Common::Error(1, kSiteFile, kInternal, "Internal error: unsupported operation");
  if (ranged_reads_only_) return Common::Error(9, kSiteFile, kInternal, "Internal error: ranged reads only");
  if (count > total || sector > total - count)
    return Common::Error(2, kSiteFile, kInternal, "Internal error: request outside the disk");
  if (count > 0 && buffer == nullptr && serves_snapshot_copies_ && op == Fdisk::DiskOp::Read)
    return Common::Error();
  if (count > 0 && buffer == nullptr)
    return Common::Error(3, kSiteFile, kInternal, "Internal error: null buffer");

  auto* data = static_cast<uint8_t*>(buffer);
  uint8_t* disk = bytes_.data() + sector * sector_size_;
  if (op == Fdisk::DiskOp::Read) {
    ++reads_;
    if (count > 0) std::memcpy(data, disk, count * sector_size_);
    return Common::Error();
  }

  ++writes_;
  if (count > 0) std::memcpy(disk, data, count * sector_size_);
  sectors_written_ += count;
  return Common::Error();
}

uint64_t MemoryDisk::reads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_;
}

uint64_t MemoryDisk::writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

uint64_t MemoryDisk::sectors_written() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sectors_written_;
}

void MemoryDisk::SetSnapshotPosition(Fdisk::SimpleDisk* owner, uint64_t position) {
  std::lock_guard<std::mutex> lock(mutex_);
  has_snapshot_position_ = true;
  snapshot_owner_ = owner;
  snapshot_position_ = position;
}

void MemoryDisk::SetSnapshotData(std::vector<uint64_t> values) {
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot_data_ = std::move(values);
}

void MemoryDisk::SetSnapshotBitmap(std::vector<uint8_t> bitmap) {
  std::lock_guard<std::mutex> lock(mutex_);
  has_snapshot_bitmap_ = true;
  snapshot_bitmap_ = std::move(bitmap);
}

void MemoryDisk::SetLegacyChunkSize(uint32_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  legacy_chunk_size_ = bytes;
}

Common::Error MemoryDisk::GetSnapshotPosition(Fdisk::SimpleDisk*& owner, uint64_t& position) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (has_snapshot_position_) {
      owner = snapshot_owner_;
      position = snapshot_position_;
      return Common::Error();
    }
  }
  return SimpleDisk::GetSnapshotPosition(owner, position);
}

Common::Error MemoryDisk::GetSnapshotData(std::vector<uint64_t>& values) {
  std::lock_guard<std::mutex> lock(mutex_);
  values = snapshot_data_;
  return Common::Error();
}

bool MemoryDisk::CanReportSnapshotBitmap() {
  std::lock_guard<std::mutex> lock(mutex_);
  return has_snapshot_bitmap_;
}

Common::Error MemoryDisk::GetSnapshotBitmap(Fdisk::SnapshotBitmapRequest& request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (has_snapshot_bitmap_) {
      if (request.bitmap == nullptr)
        return Common::Error(8, kSiteFile, kInternal, "Internal error: null bitmap");
      size_t bytes = (static_cast<size_t>(request.blocks_count) + 7) / 8;
      std::memset(request.bitmap, 0, bytes);
      std::memcpy(request.bitmap, snapshot_bitmap_.data(), std::min(bytes, snapshot_bitmap_.size()));
      return Common::Error();
    }
  }
  return SimpleDisk::GetSnapshotBitmap(request);
}

uint32_t MemoryDisk::GetLegacyChunkSize() {
  std::lock_guard<std::mutex> lock(mutex_);
  return legacy_chunk_size_;
}

void MemoryDisk::SetRangedReadsOnly() {
  std::lock_guard<std::mutex> lock(mutex_);
  ranged_reads_only_ = true;
}

Common::Error MemoryDisk::ReadRange(uint64_t sector, uint64_t byte_offset, uint64_t byte_length, void* buffer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ranged_reads_only_) {
      const uint64_t size = bytes_.size();
      if (sector > size / sector_size_ || byte_offset > size - sector * sector_size_ ||
          byte_length > size - sector * sector_size_ - byte_offset)
        return Common::Error(10, kSiteFile, kInternal, "Internal error: range outside the disk");
      if (byte_length > 0 && buffer == nullptr)
        return Common::Error(11, kSiteFile, kInternal, "Internal error: null buffer");
      if (byte_length > 0) std::memcpy(buffer, bytes_.data() + sector * sector_size_ + byte_offset, byte_length);
      ++reads_;
      return Common::Error();
    }
  }
  return SimpleDisk::ReadRange(sector, byte_offset, byte_length, buffer);
}

void MemoryDisk::ServeSnapshotCopies() {
  std::lock_guard<std::mutex> lock(mutex_);
  serves_snapshot_copies_ = true;
}

Common::Error MemoryDisk::PrepareSnapshot(uint32_t value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (serves_snapshot_copies_) return Common::Error();
  }
  return SimpleDisk::PrepareSnapshot(value);
}

Common::Error MemoryDisk::DeclareSnapshotLayout(uint32_t first_sector, uint32_t sectors_per_block,
                                                uint64_t block_count, const uint8_t* used_blocks) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (serves_snapshot_copies_) return Common::Error();
  }
  return SimpleDisk::DeclareSnapshotLayout(first_sector, sectors_per_block, block_count, used_blocks);
}

}  // namespace orvik_test
