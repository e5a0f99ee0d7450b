// The threaded block writer (copies overlap reading and writing) and the block cache of log replays.
#pragma once

#include "engine/block_buffer_set.h"
#include "engine/fs_processor.h"
#include "engine/job_queue.h"

#include <memory>
#include <vector>

namespace resizer {

// Overlaps reading and writing during a copy: the caller fills the current
// part (block numbers and the blocks' data), hands it over with Write and
// fills the next while a worker writes the earlier ones through the
// destination's WriteBlockList. With the destination on the source's disk
// the writer works synchronously with one part. A worker's write error is
// raised by the next Write or by Finish. Only the caller's thread and the one
// worker touch the parts, never the same part at once (the queue holds at
// most two waiting parts, the worker writes a third, the caller fills the fourth).
// The parts are a BlockBufferSet (CurrentData, CurrentBlockNumbers, CurrentCount).
// A writer made over a PartSink hands each part to the sink instead (the
// block mover's parts carry 64-bit runs of its own in place of block lists).
class ThreadedBlockWriter {
 public:
  // Writes one handed-over part (part.count blocks); called on the worker,
  // or at once in synchronous mode. Its errors pass as a write error does.
  class PartSink {
   public:
    virtual ~PartSink() = default;
    virtual void WritePart(const BlockBufferSet::Part& part) = 0;
  };

  // The buffers belong to the caller and must outlive the writer; `stride` is
  // the number of list entries per block (1 in every use).
  ThreadedBlockWriter(uint32_t* list, uint32_t capacity, uint8_t* data, FSProcessor& destination,
                      const Fdisk::SimpleDisk* source_disk, uint32_t stride = 1);
  // Parts of `capacity` blocks of `block_bytes` bytes in `data` (no lists),
  // written by `sink`: four parts and a worker when `threaded`, else one part
  // written at once. The data and the sink must outlive the writer.
  ThreadedBlockWriter(uint8_t* data, uint32_t capacity, uint32_t block_bytes, PartSink& sink, bool threaded);
  ~ThreadedBlockWriter();
  ThreadedBlockWriter(const ThreadedBlockWriter&) = delete;
  ThreadedBlockWriter& operator=(const ThreadedBlockWriter&) = delete;

  // 1 when the source processor lies on the destination disk, else 4.
  static uint32_t BufferCount(const FSProcessor& source, const Fdisk::SimpleDisk* destination_disk);

  // The part the caller fills next.
  uint8_t* GetData() const { return parts_.CurrentData(); }
  uint32_t* GetList() const { return parts_.CurrentBlockNumbers(); }
  uint32_t GetCapacity() const { return parts_.CurrentCount(); }
  const BlockBufferSet& parts() const { return parts_; }
  bool threaded() const { return queue_ != nullptr; }

  // Hands over the current part with `count` blocks.
  void Write(uint32_t count);
  // Waits until every part handed over is written; raises a worker's error.
  void Finish();

 private:
  std::unique_ptr<PartSink> own_sink_;  // the list sink of the first constructor
  PartSink& sink_;
  std::unique_ptr<JobQueue> queue_;  // null: synchronous
  BlockBufferSet parts_;
};

// A fixed number of blocks of a volume kept in memory during a log replay.
// Blocks are read on first use; a block fetched with a key other than
// kCleanKey is dirty and is written back in ascending key order when the ring
// wraps or on Flush. Locked blocks are never reused. Used by one thread.
//
// NOTE: a record is reused only after it was written back: a dirty record met
// by the ring is flushed first, a dirty key is never lowered to clean by a
// later fetch, and locked records are skipped.
// Lock accepts locks while no more than half the records are locked.
class BlockCache {
 public:
  static constexpr uint32_t kCleanKey = 0xFFFFFFFFu;

  BlockCache(FSProcessor& processor, uint32_t block_count);
  ~BlockCache();
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // The buffer holding `block` (read on a miss). A key other than kCleanKey
  // marks it dirty with that ordering key; kCleanKey never makes a dirty block clean.
  uint8_t* Get(uint32_t block, uint32_t key);
  // Locks or unlocks the record holding `block`; a block not cached is
  // ignored. Locking more than half the records raises "Internal error: Cache block lock failure".
  void Lock(uint32_t block, bool locked);
  // Writes every block with a key (kCleanKey: never written) in ascending key
  // order. Keys stay, so a later Flush writes the same blocks again.
  void Flush();

 private:
  struct Record {
    AlignedBuffer buffer;
    uint32_t block = 0;
    uint32_t key = kCleanKey;
    bool locked = false;
    bool loaded = false;
    bool dirty = false;  // changed since it was last written
  };
  Record* Find(uint32_t block);

  FSProcessor& processor_;
  std::vector<std::unique_ptr<Record>> records_;
  uint32_t ring_ = 0;
  uint32_t locked_count_ = 0;
};

}  // namespace resizer
