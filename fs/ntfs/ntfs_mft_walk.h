// The NTFS MFT walk: the one reader of FILE records in batches along the MFT's runs, and the visitor interface its readers implement.
#pragma once

#include "engine/bitmap.h"
#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_record_store.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace resizer {

// A reader of the MFT walk: each record that loaded, or one whose magic or
// fix-up failed (the visitor decides whether that is an error). A visitor
// owns what it collects.
class MftVisitor {
 public:
  virtual ~MftVisitor() = default;
  virtual void Visit(uint32_t number, FileRecord& record) = 0;
  virtual void NoMagic(uint32_t number, const NoFileRecordMagic& error) = 0;
};

// Reads records in ascending order in batches of at most 256 KiB along
// contiguous stretches of the MFT (a record split over runs is read alone)
// and hands each to the visitors in order. It reads through a record store
// (ntfs_record_store.h): made over a const store it hands out records that
// save only into buffers; over a writable one, records a visitor may save.
// Not safe for concurrent use.
class MftWalk {
 public:
  // How records are read: in batches, or one at a time just before each is
  // handed out, for visitors that write records (a batch read ahead would
  // hold images that an earlier record's change made stale).
  enum class Reads { kBatches, kOneAtATime };
  explicit MftWalk(const NtfsRecordStore& records, Reads reads = Reads::kBatches);
  explicit MftWalk(NtfsRecordStore& records, Reads reads = Reads::kBatches);

  // Every record 0 .. record count - 1.
  void Run(MftVisitor** visitors, size_t count);
  // Only the records set in `selection`: a batch holds consecutive selected
  // records, and a record a visitor clears from `selection` during the walk
  // is not handed out (also when the batch already holds it).
  void Run(const Bitmap& selection, MftVisitor** visitors, size_t count);
  // One batch for a caller that walks in an order of its own: the records
  // from `first` on (at most `most`, below the record count) that follow
  // each other on the volume, read at once and handed out in order (a
  // record split over runs, or whose run leaves the volume, read alone).
  // Returns how many were handed out (at least 1).
  uint32_t RunBatch(uint32_t first, uint32_t most, MftVisitor** visitors, size_t count);
  // The image of record n when the current batch holds it, else null.
  const uint8_t* Image(uint32_t n) const;

 private:
  void Walk(const Bitmap* selection, MftVisitor** visitors, size_t count);
  uint32_t ReadBatch(uint32_t n, uint32_t most, const Bitmap* selection);
  void Hand(uint32_t n, const uint8_t* image, FileRecord& record, MftVisitor** visitors, size_t count);
  // The walk's record over the store, writable when the store is.
  FileRecord& Cursor(std::optional<FileRecord>& slot) const;

  const NtfsRecordStore& records_;
  NtfsRecordStore* writable_;
  Reads reads_;
  uint32_t per_batch_;
  AlignedBuffer batch_;
  uint32_t first_ = 0, end_ = 0;
};

}  // namespace resizer
