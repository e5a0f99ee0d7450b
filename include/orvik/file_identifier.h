// File identifiers: a directory entry's display name and the raw bytes that find it again.
#pragma once

#include <orvik/export.h>

#include <atomic>
#include <cstdint>

// Names a directory entry so that a directory implementation can use it again
// later. Owned by whoever receives it; copies are made with Clone.
class ORVIK_EXPORT file_identifier {
 public:
  virtual ~file_identifier() = default;
  // A new identifier for the same entry, owned by the caller; null when no
  // memory is left (never throws).
  virtual file_identifier* Clone() const = 0;
};

// One allocated block: the header below, then the UTF-16 name with its
// terminating zero unit, then the raw bytes. Shared by every copy of an
// identifier; only the reference count changes after construction (atomically).
struct identifier_record {
  std::atomic<uint32_t> references;
  const unsigned char* bytes;  // the raw bytes inside the block, null when there are none
  uint32_t byte_count;

  const unsigned short* name() const { return reinterpret_cast<const unsigned short*>(this + 1); }
};

// The identifier of every directory implementation: a display name and, for
// POSIX directories, the 8-bit file name with its terminating zero as the raw
// bytes. Copying shares the record. One identifier object is used by one thread
// at a time; records may be shared across threads.
class ORVIK_EXPORT the_identifier : public file_identifier {
 public:
  // A null name counts as empty. Without name and bytes (or when the block
  // cannot be allocated) the identifier shares the process-wide empty record.
  the_identifier(const unsigned short* name, const void* bytes, uint32_t byte_count);
  the_identifier(const the_identifier& other);
  the_identifier& operator=(const the_identifier& other);
  ~the_identifier() override;

  file_identifier* Clone() const override;

  // The name with its terminating zero unit (never null).
  const unsigned short* name() const { return record_->name(); }
  // The raw bytes, or null when the identifier has none.
  const void* bytes() const { return record_->bytes; }
  uint32_t byte_count() const { return record_->byte_count; }
  // True when the identifier uses the shared empty record.
  bool is_empty_record() const;

 private:
  static void Release(identifier_record* record);
  identifier_record* record_;  // holds one reference
};
