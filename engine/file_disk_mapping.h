// A read-only mapping of a file disk's sectors that hands out only bytes the page cache holds already.
#pragma once

#include "engine/file_disk.h"

#include <array>
#include <cstdint>
#include <unordered_map>

namespace resizer {

// Maps sectors [first, first + count) of a file disk (a regular file or a
// block device) read-only, for a pass that only reads, so that it can copy
// bytes out of the page cache without a read call each. Resident hands out a
// range only when every page of it lies inside the mapping, inside the file
// as long as it was when mapped, and is in the page cache and up to date
// (mincore, asked once per 2 MiB of the mapping a pass touches): such
// bytes come from memory, so touching them cannot fail on I/O. Everything
// else is null, and the caller reads the range as before, so a hole, a bad
// sector or a short file gives the result and the error of a read.
// NOTE: the bytes are the page cache's: whatever writes the disk while a
// mapping lives shows through it, so it is meant for passes that end before
// the first write. A file truncated below a range after it was handed out
// would fault on the next touch: the disk's users hold its lock throughout.
// Not safe for concurrent use.
class FileDiskMapping {
 public:
  FileDiskMapping(const FileDisk& disk, uint64_t first, uint64_t count);
  ~FileDiskMapping();
  FileDiskMapping(const FileDiskMapping&) = delete;
  FileDiskMapping& operator=(const FileDiskMapping&) = delete;

  // Whether anything was mapped.
  bool Mapped() const { return base_ != nullptr; }
  // The bytes of sectors [sector, sector + count) counted from `first`, or null.
  const uint8_t* Resident(uint64_t sector, uint64_t count);

 private:
  uint8_t* base_ = nullptr;     // the mapping, from the page holding `first`'s first byte
  uint64_t length_ = 0;         // its bytes
  uint64_t lead_ = 0;           // bytes before `first`'s first byte in it
  uint64_t sector_size_ = 0;
  uint64_t page_size_ = 0;
  // The pages of one probe-sized piece of the mapping resident when mincore
  // was asked, one bit each; only the pieces a pass touches are kept, so
  // the table follows the reads, not the size of the volume.
  static constexpr uint64_t kProbePages = 512;
  using Piece = std::array<uint64_t, kProbePages / 64>;
  const Piece* PieceOf(uint64_t piece);
  std::unordered_map<uint64_t, Piece> pieces_;
  uint64_t last_piece_ = UINT64_MAX;
  const Piece* last_ = nullptr;
};

}  // namespace resizer
