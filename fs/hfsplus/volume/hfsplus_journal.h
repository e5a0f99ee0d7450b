// The HFS+ journal of one volume: finding and checking it, replaying it, reading metadata through it without a write, and re-initialising it at a new place.
#pragma once

#include "engine/buffers.h"
#include "fs/hfsplus/volume/hfsplus_journal_format.h"
#include "fs/hfsplus/volume/hfsplus_journal_reader.h"
#include "fs/hfsplus/volume/hfsplus_journal_replay_map.h"

#include <cstdint>

namespace resizer {
namespace hfsplus {

// Opening checks, in this order (each failure the internal error 0x70001):
//  1. no journaled attribute or journal info block 0: nothing to do;
//  2. the info block's flags: on another device "Journal on other device is
//     not supported"; needs initialisation: nothing to do; not in this file
//     system "Journal info block is corrupted";
//  3. the offset a whole number of sectors past block 0 and before the last
//     two blocks, else "Journal header is out of the volume";
//  4. the size a whole number of sectors, 8 MiB to 512 MiB, below the volume
//     and ending before its last two blocks, else "Journal size has invalid value";
//  5. the header: magic and endian (little-endian), size equal to the info
//     block's, blhdr_size 4096 to 16384, jhdr_size the sector size, start and
//     end inside the data area, its checksum; else "Journal header is corrupted";
//  6. start = end: nothing to do.
// The walk is then WalkJournal's. A replay walks twice: first recording
// only, so a journal that fails anywhere fails before anything is written,
// then writing the transactions that walk proved (their data checksums not
// compared again); the header is then reset to an empty journal.
// Not safe for concurrent use.
class HFSPlusJournal {
 public:
  explicit HFSPlusJournal(JournalVolume volume);

  // Writes the journalled blocks home in journal order and empties the
  // journal; true when transactions were walked.
  bool Replay();
  // Records the journalled runs for ReadThrough; true when transactions were
  // walked, false (reading nothing) when the map already holds entries.
  bool BuildReplayMap();
  // Reads `count` sectors from `first` and lays the journalled copies over them.
  void ReadThrough(uint64_t first, uint32_t count, void* buffer);
  bool HasReplayItems() const { return !map_.IsEmpty(); }
  const HFSPlusReplayItemsMap& replay_map() const { return map_; }

  // Writes an empty journal header at the journal fork's first block (when a
  // valid header is there; else the info block asks the next mounter to
  // initialise it) and an info block pointing there. Both fork records are
  // 80-byte on-disk records. "Cannot initialize journal" when the new journal
  // would break the size or place rules, checked at its new offset on this
  // volume before anything is written.
  void Reinitialize(const uint8_t* info_block_fork, const uint8_t* journal_fork);

  bool IsVolumeJournaled() const;
  // p lies in block 0 or in the last two blocks, or past them.
  bool IsOutsideVolume(uint64_t p) const;
  // The size rule for a journal at `offset`.
  bool IsInvalidSize(uint64_t offset, uint64_t size) const;

  // The 180-byte info block as the last open read it (big-endian), and its size field.
  const uint8_t* GetJournalInfoBlock() const { return info_; }
  uint64_t GetJournalSize() const { return JournalInfoBlockView(info_).size(); }
  const uint8_t* GetJournalHeader() const { return header_; }

 private:
  bool Open(bool replay);
  void ReadInfoBlock();
  void ReadHeader();
  void ResetHeader();
  void CheckHeader() const;
  bool HeaderLooksValid(const uint8_t* header) const;

  JournalVolume volume_;
  AlignedBuffer block_;
  uint8_t info_[kJournalInfoBlockSize] = {};
  uint8_t header_[kJournalHeaderSize] = {};
  HFSPlusReplayItemsMap map_;
};

}  // namespace hfsplus
}  // namespace resizer
