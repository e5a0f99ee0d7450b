// The journal remap table (home block -> newest journal copy) and the read-only disks that present a volume through it.
#pragma once

#include <orvik/simple_disk.h>

#include "engine/buffers.h"
#include "engine/typed_index.h"

#include <cstdint>
#include <vector>

class NumberArray;

namespace resizer {

// Home blocks mapped to the journal blocks that hold their newest copies.
// Filled with AddPending while a journal is read, made searchable with
// Merge. Records: sorted {home, mapped, flag} in ascending home order (no
// duplicates, no all-ones mapping), then pending {home, mapped, flag, sequence}.
// A pending record whose mapped block is all ones removes its home block.
// Flag not 0: the journal copy is escaped (see BlockRemapDisk::Unescape).
// A value type: a copy holds its own records (a processor that keeps its table
// while a remap disk takes the table over hands the disk a copy). Used by one
// thread.
class RemapTable {
 public:
  static constexpr uint32_t kNone = kNoBlock32;

  RemapTable() = default;
  RemapTable(const RemapTable& other);
  RemapTable& operator=(const RemapTable& other);
  RemapTable(RemapTable&&) noexcept = default;
  RemapTable& operator=(RemapTable&&) noexcept = default;

  void AddPending(uint32_t home, uint32_t mapped, uint8_t flag);
  // Folds the pending records in: the one added last for a home block wins,
  // a removal wins over every mapping of the same merge. Sorts only the
  // pending records and merges them into a small sorted level of recent
  // records, which is merged into the main sorted records once it has grown
  // to about the square root of their count: a journal of c commits of p
  // records each costs O(c p log p + c sqrt(n)) for n sorted records, instead
  // of a sort of the whole table per commit.
  void Merge();
  // The first sorted home block at or after `home` with its mapping, or
  // kNone (mapped kNone, flag 0) when there is none.
  uint32_t Find(uint32_t home, uint32_t& mapped, uint8_t& flag) const;
  // Fields of sorted record i / mapped block of pending record i;
  // "Internal error: invalid remap table index" beyond the count.
  uint32_t GetKey(uint32_t i) const;
  uint32_t GetMapped(uint32_t i) const;
  uint8_t GetFlag(uint32_t i) const;
  uint32_t GetPendingMapped(uint32_t i) const;
  // All home blocks in order (maximum = the last), or an empty array.
  void GetKeys(NumberArray& keys) const;

  uint32_t GetSortedCount() const;
  uint32_t GetPendingCount() const { return static_cast<uint32_t>(pending_.size()); }
  // Empties the table; the storage is kept for reuse.
  void ClearCounts();
  void Swap(RemapTable& other) noexcept;

 private:
  struct Sorted {
    uint32_t home, mapped;  // in `recent_`, mapped kNone: a removal of the main record
    uint8_t flag;
  };
  struct Pending {
    uint32_t home, mapped;
    uint8_t flag;
    uint32_t sequence;
  };
  // Folds `recent_` into `sorted_`; the readers call it first, so the sorted
  // view they index is always the settled one.
  void Settle() const;

  // NOTE: mutable for Settle only; the table's contents never change through it.
  mutable std::vector<Sorted> sorted_;  // ascending home, no kNone mapping
  mutable std::vector<Sorted> recent_;  // ascending home, newer than `sorted_`
  std::vector<Pending> pending_;        // in the order added
  std::vector<Sorted> scratch_;         // reused by Merge
};

// A read-only disk over a journal's remap table.
class JournalReplayDisk : public Fdisk::SimpleDisk {
 public:
  // Writes the journal's newest copies to their home blocks.
  virtual Common::Error Replay() = 0;
};

// Presents the volume (from `start` on the underlying disk, blocks of
// `sectors_per_block` sectors) with every remapped block read from its
// journal copy. Reads only; the sector argument is absolute on the
// underlying disk. Errors are returned as values. Used by one thread.
class BlockRemapDisk : public JournalReplayDisk {
 public:
  // Takes the table's contents over (the given table is left empty).
  BlockRemapDisk(Fdisk::SimpleDisk* underlying, uint64_t start, uint32_t sectors_per_block, RemapTable& table);
  ~BlockRemapDisk() override;

  Common::Error Op(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) override;
  // Writes the journal copies home (in batches of up to 4 MiB) and empties the table.
  Common::Error Replay() override;
  // Restores the first bytes of an escaped journal copy. Base: "Internal
  // error: escaped journal blocks are not supported".
  virtual void Unescape(uint8_t* block);

  const RemapTable& table() const { return table_; }

 protected:
  // One request to the underlying disk at start + `relative`; raises the read
  // or write error with the disk's error inside.
  void Transfer(Fdisk::DiskOp op, uint64_t relative, uint64_t count, void* buffer);

  uint32_t sectors_per_block_;
  uint64_t start_;
  Fdisk::SimpleDisk* underlying_;
  RemapTable table_;
};

}  // namespace resizer
