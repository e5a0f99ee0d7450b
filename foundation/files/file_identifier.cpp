// Reference-counted records behind file identifiers, and the shared empty record.
#include "foundation/files/file_identifier.h"

#include <cstring>
#include <new>

namespace {

// The empty record and its (empty) name, laid out as one block like any other.
struct EmptyBlock {
  identifier_record header;
  unsigned short name[4];
};

identifier_record* EmptyRecord() {
  // Never destroyed, so identifiers in static objects stay valid at exit.
  static EmptyBlock* block = [] {
    auto* b = new EmptyBlock;
    b->header.references.store(1, std::memory_order_relaxed);
    b->header.bytes = nullptr;
    b->header.byte_count = 0;
    b->name[0] = 0;
    return b;
  }();
  return &block->header;
}

}  // namespace

the_identifier::the_identifier(const unsigned short* name, const void* bytes,
                               uint32_t byte_count) {
  size_t units = 0;
  if (name != nullptr) {
    while (name[units] != 0) ++units;
  }
  if (bytes == nullptr) byte_count = 0;
  if (units == 0 && byte_count == 0) {
    record_ = EmptyRecord();
    record_->references.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const size_t name_bytes = (units + 1) * sizeof(unsigned short);
  const size_t total = sizeof(identifier_record) + name_bytes + byte_count;
  auto* block = new (std::nothrow) unsigned char[total];
  if (block == nullptr) {
    record_ = EmptyRecord();
    record_->references.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto* record = new (block) identifier_record;
  record->references.store(1, std::memory_order_relaxed);
  unsigned char* name_area = block + sizeof(identifier_record);
  if (units > 0) {
    std::memcpy(name_area, name, name_bytes);
  } else {
    std::memset(name_area, 0, name_bytes);
  }
  if (byte_count > 0) {
    unsigned char* raw = name_area + name_bytes;
    std::memcpy(raw, bytes, byte_count);
    record->bytes = raw;
  } else {
    record->bytes = nullptr;
  }
  record->byte_count = byte_count;
  record_ = record;
}

the_identifier::the_identifier(const the_identifier& other)
    : file_identifier(), record_(other.record_) {
  record_->references.fetch_add(1, std::memory_order_relaxed);
}

the_identifier& the_identifier::operator=(const the_identifier& other) {
  if (record_ != other.record_) {
    other.record_->references.fetch_add(1, std::memory_order_relaxed);
    Release(record_);
    record_ = other.record_;
  }
  return *this;
}

the_identifier::~the_identifier() { Release(record_); }

void the_identifier::Release(identifier_record* record) {
  if (record->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (record == EmptyRecord()) return;  // never freed
  record->~identifier_record();
  delete[] reinterpret_cast<unsigned char*>(record);
}

// NOTE: nothrow: the file-object family never throws; a caller that gets
// null records 0x40006 "Not enough memory to complete the operation.".
file_identifier* the_identifier::Clone() const { return new (std::nothrow) the_identifier(*this); }

bool the_identifier::is_empty_record() const { return record_ == EmptyRecord(); }
