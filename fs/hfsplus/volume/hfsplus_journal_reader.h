// HFS+ journal transaction reader: the journal's circular data area read in bounded pieces, one transaction's block list and blocks, and the bounded walk over all transactions.
#pragma once

#include "engine/buffers.h"
#include "fs/hfsplus/structures/hfsplus_areas.h"
#include "fs/hfsplus/structures/hfsplus_pools.h"
#include "fs/hfsplus/volume/hfsplus_journal_replay_map.h"
#include "fs/hfsplus/volume/hfsplus_volume_sectors.h"

#include <cstdint>
#include <functional>

namespace resizer {
namespace hfsplus {

// How the journal reaches its volume, and what of the header it needs.
struct JournalVolume : VolumeSectors {
  uint32_t attributes = 0;          // the volume header's
  uint32_t journal_info_block = 0;  // the volume header's; 0 without a journal
  bool reads_concurrently = false;  // `read` may run on several threads at once
  uint64_t sectors() const { return uint64_t{total_blocks} * sectors_per_block; }
  uint32_t block_size() const { return sector_size * sectors_per_block; }
};

// Every failure of the reader is the internal error 0x70001 with one of these texts.
namespace journal_error {
[[noreturn]] void HeaderCorrupted(unsigned site);   // "Journal header is corrupted"
[[noreturn]] void BufferCorrupted(unsigned site);   // "Journal buffer is corrupted"
[[noreturn]] void BufferTooSmall(unsigned site);    // "Journal buffer is more small as requested"
}  // namespace journal_error

// The journal's data area [area start, area end) as a ring of absolute byte
// positions. Queue names the next n bytes (in at most two parts, the second
// from the area's start) and moves past them; Read hands them out in pieces
// of at most 32768 bytes, aligned to sectors.
class HFSPlusJournalCircularBuffer {
 public:
  static constexpr uint32_t kCapacity = 32768;

  HFSPlusJournalCircularBuffer(const JournalVolume& volume, uint64_t area_start, uint64_t area_end, uint64_t position);

  uint64_t GetPosition() const { return position_; }
  uint64_t GetAreaLength() const { return area_end_ - area_start_; }
  uint64_t GetQueuedCount() const { return queue_.GetItemCount(); }
  void Queue(uint64_t n);
  // The next queued bytes: with data, up to 32768 bytes read into the buffer
  // (a wrapped range lies contiguously in it); without, the first piece only
  // named. `length` is in bytes, `sector` the first piece's sector. Null when
  // nothing is queued.
  const uint8_t* Read(uint32_t& length, uint64_t& sector, bool with_data);
  void Advance(uint64_t n);
  void Rewind(uint64_t n);
  void Clear() { queue_.Clear(); }

 private:
  void AddRange(uint64_t first, uint64_t count);
  void CheckPiece(const SectorArea& piece) const;

  const JournalVolume& volume_;
  uint64_t area_start_;
  uint64_t area_end_;
  uint64_t position_;
  AlignedBuffer buffer_;
  DataPool<SectorArea, uint32_t> queue_;  // byte ranges [first, last]
};

// What a walk does with each journalled run of sectors.
enum class JournalWalkMode {
  kRecord,  // into the replay-items map, nothing written
  kWrite,   // onto the volume
};

// Walks the transactions from the header's start to its end. Every length is
// bounded before it is used: the block list by its area, each block by a
// whole number of sectors inside the volume, the transactions by one
// journal's bytes (a walk whose boundaries never meet the end fails with
// "Journal buffer is corrupted"). A block whose data checksum does not match
// ends the walk there (that transaction and the later ones are dropped).
// Returns the number of transactions walked in full.
//
// A walk of journal bytes an earlier walk has proved may name that walk's
// count as `proved`: it then walks exactly that many transactions and skips
// their data checksums, which the earlier walk has compared.
uint32_t WalkJournal(const JournalVolume& volume, const uint8_t* info_block, const uint8_t* header,
                     JournalWalkMode mode, HFSPlusReplayItemsMap* map,
                     const uint32_t* proved = nullptr);

}  // namespace hfsplus
}  // namespace resizer
