// The abstract sector device the file-system engine reads and writes, its request codes and geometry.
#pragma once

#include <orvik/error.h>
#include <orvik/export.h>

#include <cstdint>
#include <vector>

namespace Fdisk {

// The code of one sector request. The engine issues only Read and Write; the
// device record's operation entry also knows RereadPartitionTable and accepts
// every other value (0, 1, 4, 5, 7 and anything above 7) as a no-op.
enum class DiskOp : uint32_t {
  Read = 2,
  Write = 3,
  RereadPartitionTable = 6,
};

// The highest addressable cylinder-head-sector position of a device.
// `sector` is the highest sector number on a track (sectors count from 1, so
// it equals the sectors per track), `head` the highest head number (heads - 1),
// `cylinder` the number of whole cylinders.
struct Locus {
  uint8_t sector = 0;
  uint8_t head = 0;
  uint64_t cylinder = 0;
};

// One group of an ext-style volume, as described to a snapshot-capable disk
// that is asked for the block bitmap it saw at snapshot time.
struct SnapshotGroupEntry {
  uint32_t block_bitmap_block = 0;
  uint32_t reserved = 0;
  uint8_t block_bitmap_uninit = 0;  // 1: the group's block bitmap was never initialised
};

// A request for the block bitmap of a snapshot (see SimpleDisk::GetSnapshotBitmap).
// The disk writes one bit per block, bit i being bit i % 8 of byte i / 8 of
// `bitmap`, which holds (blocks_count + 7) / 8 bytes.
struct SnapshotBitmapRequest {
  uint32_t block_size = 0;        // bytes
  uint32_t blocks_count = 0;
  uint32_t reserved = 0;
  uint32_t first_data_block = 0;
  uint32_t blocks_per_group = 0;
  uint32_t group_count = 0;
  const SnapshotGroupEntry* groups = nullptr;  // group_count entries
  uint8_t* bitmap = nullptr;
};

// An abstract sector device. Every engine processor reaches its volume only
// through one of these; callers of the library supply their own (a device, an
// image, a snapshot), and the engine's remapping and journal disks are further
// implementations layered over another disk. Two processors lie on the same
// disk exactly when they hold the same SimpleDisk object.
//
// The base keeps a sector size and a sector count (0 after construction) and a
// locus (63 sectors, highest head 15, 0 cylinders); a derived class either
// fills them with SetSectorSize/SetSectorCount or overrides the getters.
//
// Beyond the sector operations, a disk may answer snapshot and legacy-image
// requests that some processors make on the caller's disks; each has a safe
// default here (no snapshot, no legacy image), so a plain device needs to
// implement only Op.
//
// Thread safety: the engine calls one disk from one thread at a time, except
// that a threaded writer may write to a destination disk while the operation's
// thread reads from another; an implementation shared by both sides must
// synchronise itself.
class ORVIK_EXPORT SimpleDisk {
 public:
  SimpleDisk();
  virtual ~SimpleDisk();
  SimpleDisk(const SimpleDisk&) = delete;
  SimpleDisk& operator=(const SimpleDisk&) = delete;

  // Bytes per sector.
  virtual uint32_t GetSectorSize() const;
  // Number of sectors of the device.
  virtual uint64_t GetSectorCount() const;
  // The device's geometry; the caller may read or change it in place.
  virtual Locus& GetLocus();

  // Carries out one request: `count` sectors from absolute sector `sector`
  // (in units of the device's sector size) into or out of `buffer`, which
  // holds count x sector size bytes. Returns the empty error on success.
  // An implementation may throw a Common::Error instead; callers handle both.
  // Codes other than those the disk supports must fail, never succeed silently.
  virtual Common::Error Op(DiskOp op, uint64_t sector, void* buffer, uint64_t count) = 0;

  // Makes `count` sectors from absolute sector `sector` read as zeros, with
  // the bounds and errors of a write of those sectors. The default writes
  // zeros through Op, a bounded piece at a time; a disk that can zero a range
  // without transferring it (a hole of a sparse file, a device's zero-out
  // request) overrides it.
  virtual Common::Error ZeroSectors(uint64_t sector, uint64_t count);

  // An extension point the library never calls; the base does nothing and returns 0.
  virtual int32_t OpEx(DiskOp op, uint64_t sector, void* buffer, uint64_t count);

  // --- Legacy image format (FAT processors on old backup images) ---

  // The copy chunk size in bytes of the disk's legacy image format; 0 when the
  // disk is no legacy image (the default), which a processor must refuse.
  virtual uint32_t GetLegacyChunkSize();

  // Reads `byte_length` bytes starting `byte_offset` bytes into sector `sector`
  // into `buffer` (no alignment needed). The default reads the covering whole
  // sectors through Op, a bounded piece at a time, and copies the bytes out.
  virtual Common::Error ReadRange(uint64_t sector, uint64_t byte_offset, uint64_t byte_length,
                                  void* buffer);

  // --- Snapshot requests (sector-level backup of a live volume) ---

  // Prepares the snapshot; the engine passes 64. Default: fails (no snapshot).
  virtual Common::Error PrepareSnapshot(uint32_t value);

  // Declares the block layout of the volume: block 0 starts at `first_sector`,
  // `sectors_per_block` sectors each, `block_count` blocks; `used_blocks` is a
  // bit array of the used blocks, or null for "all blocks". Default: fails.
  virtual Common::Error DeclareSnapshotLayout(uint32_t first_sector, uint32_t sectors_per_block,
                                              uint64_t block_count, const uint8_t* used_blocks);

  // The snapshot's current position: `owner` is the disk the position belongs
  // to (null: there is no snapshot position) and `position` its value.
  // Default: owner null, position all ones, success.
  virtual Common::Error GetSnapshotPosition(SimpleDisk*& owner, uint64_t& position);

  // The snapshot's list of values (inode numbers, entry positions or file
  // references, depending on the file system); replaces `values`.
  // Default: an empty list, success.
  virtual Common::Error GetSnapshotData(std::vector<uint64_t>& values);

  // True when the disk can answer GetSnapshotBitmap. Default: false.
  virtual bool CanReportSnapshotBitmap();

  // Writes the snapshot's block bitmap into request.bitmap. Default: fails.
  virtual Common::Error GetSnapshotBitmap(SnapshotBitmapRequest& request);

 protected:
  void SetSectorSize(uint32_t bytes) { sector_size_ = bytes; }
  void SetSectorCount(uint64_t sectors) { sector_count_ = sectors; }

 private:
  uint32_t sector_size_ = 0;
  uint64_t sector_count_ = 0;
  Locus locus_;
};

}  // namespace Fdisk
