// The threaded block writer and the block cache.
#include "engine/block_writer.h"

#include "engine/engine_errors.h"

#include <algorithm>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x3100000B;

// Writes a part's block list through the destination.
class BlockListSink final : public ThreadedBlockWriter::PartSink {
 public:
  explicit BlockListSink(FSProcessor& destination) : destination_(destination) {}
  void WritePart(const BlockBufferSet::Part& part) override {
    destination_.WriteBlockList(part.list, part.count, part.data);
  }

 private:
  FSProcessor& destination_;
};

// The writer's worker: hands each part to the sink.
class BlockWriteThread final : public JobQueue::Thread {
 public:
  explicit BlockWriteThread(ThreadedBlockWriter::PartSink& sink) : sink_(sink) {}
  void Run(void* job) override { sink_.WritePart(*static_cast<BlockBufferSet::Part*>(job)); }
  void Release(void*) override {}  // the parts belong to the writer

 private:
  ThreadedBlockWriter::PartSink& sink_;
};

}  // namespace

ThreadedBlockWriter::ThreadedBlockWriter(uint32_t* list, uint32_t capacity, uint8_t* data, FSProcessor& destination,
                                         const Fdisk::SimpleDisk* source_disk, uint32_t stride)
    : own_sink_(std::make_unique<BlockListSink>(destination)), sink_(*own_sink_) {
  const uint32_t block_bytes = destination.sectors_per_block() * destination.sector_size();
  if (destination.disk() != source_disk) {
    queue_ = std::make_unique<JobQueue>(new BlockWriteThread(sink_), 2);
    parts_.Split(data, list, capacity, block_bytes, stride, 4);
  } else {
    parts_.Split(data, list, capacity, block_bytes, stride, 1);
  }
}

ThreadedBlockWriter::ThreadedBlockWriter(uint8_t* data, uint32_t capacity, uint32_t block_bytes, PartSink& sink,
                                         bool threaded)
    : sink_(sink) {
  if (threaded) queue_ = std::make_unique<JobQueue>(new BlockWriteThread(sink_), 2);
  parts_.Split(data, nullptr, capacity, block_bytes, 1, threaded ? 4 : 1);
}

ThreadedBlockWriter::~ThreadedBlockWriter() {
  if (queue_ != nullptr) queue_->Shutdown(false);
}

uint32_t ThreadedBlockWriter::BufferCount(const FSProcessor& source, const Fdisk::SimpleDisk* destination_disk) {
  return source.disk() == destination_disk ? 1 : 4;
}

void ThreadedBlockWriter::Write(uint32_t count) {
  BlockBufferSet::Part& part = parts_.CurrentPart();
  if (count > part.capacity) ThrowInternalError(1, kSiteFile, "Internal error: block list too long");
  if (queue_ == nullptr) {
    part.count = count;
    sink_.WritePart(part);
    return;
  }
  part.count = count;
  // NOTE: the queue holds at most two waiting parts and its one worker writes
  // a third, so the part made current next is never in use.
  queue_->Post(&part);
  parts_.Advance();
}

void ThreadedBlockWriter::Finish() {
  if (queue_ != nullptr) queue_->Shutdown(true);
}

// ---- block cache ----

BlockCache::BlockCache(FSProcessor& processor, uint32_t block_count) : processor_(processor) {
  if (block_count == 0) ThrowInternalError(2, kSiteFile, "Internal error: Cache block lock failure");
  const size_t bytes = size_t{processor.sectors_per_block()} * processor.sector_size();
  records_.reserve(block_count);
  for (uint32_t i = 0; i < block_count; ++i) {
    auto r = std::make_unique<Record>();
    r->buffer.Allocate(bytes, processor.sector_size());
    records_.push_back(std::move(r));
  }
}

BlockCache::~BlockCache() = default;

BlockCache::Record* BlockCache::Find(uint32_t block) {
  for (auto& r : records_)
    if (r->loaded && r->block == block) return r.get();
  return nullptr;
}

uint8_t* BlockCache::Get(uint32_t block, uint32_t key) {
  if (Record* r = Find(block)) {
    if (key != kCleanKey) {
      r->key = key;
      r->dirty = true;
    }
    return r->buffer.Get();
  }
  // The next unlocked record of the ring; a dirty one is written back first.
  uint32_t tries = 0;
  while (records_[ring_]->locked) {
    ring_ = (ring_ + 1) % records_.size();
    if (++tries > records_.size()) ThrowInternalError(3, kSiteFile, "Internal error: Cache block lock failure");
  }
  Record& r = *records_[ring_];
  if (r.dirty) Flush();
  const uint32_t spb = processor_.sectors_per_block();
  r.loaded = false;
  processor_.ReadSectors(uint64_t{block} * spb, spb, r.buffer.Get());
  r.block = block;
  r.key = key;
  r.dirty = key != kCleanKey;
  r.loaded = true;
  ring_ = (ring_ + 1) % records_.size();
  if (ring_ == 0) Flush();
  return r.buffer.Get();
}

void BlockCache::Lock(uint32_t block, bool locked) {
  if (locked && locked_count_ > records_.size() / 2)
    ThrowInternalError(4, kSiteFile, "Internal error: Cache block lock failure");
  Record* r = Find(block);
  if (r == nullptr || r->locked == locked) return;
  r->locked = locked;
  locked ? ++locked_count_ : --locked_count_;
}

void BlockCache::Flush() {
  std::vector<Record*> order;
  for (auto& r : records_)
    if (r->loaded && r->key != kCleanKey) order.push_back(r.get());
  std::stable_sort(order.begin(), order.end(), [](const Record* a, const Record* b) { return a->key < b->key; });
  const uint32_t spb = processor_.sectors_per_block();
  for (Record* r : order) {
    processor_.WriteSectors(uint64_t{r->block} * spb, spb, r->buffer.Get());
    r->dirty = false;
  }
}

}  // namespace resizer
