// The POSIX entry record, data blocks, little-endian payload fields and the plain-name check.
#include "foundation/posix/backup_records.h"

#include "foundation/files/entry_info.h"
#include "foundation/common/byte_order.h"

#include <cstring>
#include <new>

namespace RestoreHelpers {

uint32_t PosixEntryRecordSize(uint32_t kind, uint32_t target_length) {
  switch (kind) {
    case kEntryCharDevice:
    case kEntryBlockDevice:
      return kPosixEntryDeviceSize;
    case kEntrySymlink:
      return kPosixEntryHeaderSize + 2 * (target_length + 2);
    default:
      return kPosixEntryHeaderSize;
  }
}

std::unique_ptr<unsigned char[]> AllocatePosixEntryRecord(uint32_t kind, uint32_t target_length) {
  if (kind == kEntrySymlink && target_length > kPosixEntryMaxTarget) return nullptr;
  uint32_t size = PosixEntryRecordSize(kind, target_length);
  std::unique_ptr<unsigned char[]> record(new (std::nothrow) unsigned char[size]());
  if (!record) return nullptr;
  PutLe32(record.get(), size);
  PutLe32(record.get() + 4, kind);
  return record;
}

data_block* MakeDataBlock(block_allocator* allocator, const void* bytes, uint32_t length) {
  if (allocator == nullptr) return nullptr;
  data_block* block = allocator->allocate(length);
  if (block == nullptr) return nullptr;
  if (length > 0) std::memcpy(block->bytes(), bytes, length);
  return block;
}

uint16_t GetLe16(const unsigned char* p) { return Common::Le16(p); }
uint32_t GetLe32(const unsigned char* p) { return Common::Le32(p); }
uint64_t GetLe64(const unsigned char* p) { return Common::Le64(p); }
void PutLe16(unsigned char* p, uint16_t value) { Common::PutLe16(p, value); }
void PutLe32(unsigned char* p, uint32_t value) { Common::PutLe32(p, value); }
void PutLe64(unsigned char* p, uint64_t value) { Common::PutLe64(p, value); }

namespace {

template <typename Char>
bool PlainName(const Char* name) {
  if (name == nullptr || name[0] == 0) return false;
  size_t length = 0;
  for (; name[length] != 0; ++length) {
    if (name[length] == '/') return false;
  }
  if (length == 1 && name[0] == '.') return false;
  if (length == 2 && name[0] == '.' && name[1] == '.') return false;
  return true;
}

}  // namespace

bool IsPlainEntryName(const unsigned short* name) { return PlainName(name); }
bool IsPlainEntryName(const char* name) { return PlainName(name); }

}  // namespace RestoreHelpers
