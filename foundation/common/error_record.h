// Error records: the common header, the kinds' operation tables and the record builders.
#pragma once

#include <orvik/error.h>

#include <cstddef>
#include <cstdint>

namespace Common {

// The seven operations every record kind answers, in this order.
struct ErrorOperations {
  // Frees the record's block.
  void (*destroy)(ErrorRecord* record);
  // A byte copy of the record with reference count 1 and no next link; null
  // when no memory is left.
  ErrorRecord* (*clone)(const ErrorRecord* record);
  void (*get_text)(const ErrorRecord* record, Utf16String& out);
  uint64_t (*get_number)(const ErrorRecord* record, const char* name);
  const char* (*get_ansi_string)(const ErrorRecord* record, const char* name);
  const unsigned short* (*get_wide_string)(const ErrorRecord* record, const char* name);
  const char* (*get_attribute_names)(const ErrorRecord* record);
  // Not an operation: whether the kind begins with SizedTextRecord.
  bool has_text_reference;
};

// The fields every record begins with. A record is one block allocated with
// new unsigned char[] at its exact size; the kind's fields follow the header
// and its inline texts follow those. Records are trivially copyable, so a
// clone is a byte copy; the reference count is changed only atomically.
struct ErrorRecord {
  uint32_t references;
  int32_t code;  // never 0
  ErrorRecord* next;  // the inner cause; holds one reference on it
  const ErrorOperations* operations;
  uint32_t site_low;
  uint32_t site_high;
};

// A reference to a text or token of a record: 0 for none, a value below the
// record's size for the byte position of an inline text, any other value for
// the address of a catalogue text. Pointer-sized so that it can hold either.
using TextReference = uintptr_t;

// The header of every kind that has a size field and a text reference
// (UTF-16 text, 8-bit text, two numbers, token, named values).
struct SizedTextRecord {
  ErrorRecord header;
  uint32_t size;  // bytes of the whole block
  TextReference text;
};

// Record kinds with a size but no text (no-text kind, out of memory).
struct SizedRecord {
  ErrorRecord header;
  uint32_t size;
};

void AddReference(ErrorRecord* record) noexcept;
// Releases one reference on the chain starting at `record`: frees every
// record whose count drops to 0, stopping at the first one still held.
void ReleaseChain(ErrorRecord* record) noexcept;
// Current reference count (for SetInner's "held by nobody else" test).
uint32_t ReferenceCount(const ErrorRecord* record) noexcept;

// The static out-of-memory record (count 1 from the start, never freed).
ErrorRecord* OutOfMemoryRecord() noexcept;

// The published catalogue pool (two nulls when none), the catalogue loaded
// first when no text of it was asked for yet.
void GetCataloguePool(const void** begin, const void** end) noexcept;

// Whether `text` starts inside the published catalogue pool.
bool IsCatalogueText(const void* text) noexcept;

// Allocates a zeroed block of `size` bytes for a record and fills the header
// (count 0, no next link, the given table, site id). Null when no memory.
ErrorRecord* AllocateRecord(size_t size, const ErrorOperations* operations, unsigned site_low,
                            unsigned site_high, int code) noexcept;
void FreeRecordBlock(ErrorRecord* record) noexcept;
// The shared Clone of every sized kind: copies `size` bytes of the block.
ErrorRecord* CloneSizedRecord(const ErrorRecord* record) noexcept;

// Resolves a text reference of a sized record to an address (null for none
// or for a position that does not lie inside the block).
const void* ResolveText(const SizedTextRecord* record, TextReference reference) noexcept;

// Builders of each kind. They give a record with count 0 (to be stored with
// Error::Assign), the out-of-memory record when no memory is left, and null
// for code 0.
ErrorRecord* BuildWideTextRecord(unsigned site_low, unsigned site_high, int code,
                                 const unsigned short* text) noexcept;
ErrorRecord* BuildAnsiTextRecord(unsigned site_low, unsigned site_high, int code,
                                 const char* text) noexcept;
ErrorRecord* BuildNoTextRecord(unsigned site_low, unsigned site_high, int code) noexcept;
ErrorRecord* BuildErrnoRecord(unsigned site_low, unsigned site_high, int error_number) noexcept;
ErrorRecord* BuildTwoNumbersRecord(unsigned site_low, unsigned site_high, int code,
                                   const unsigned short* text, uint64_t token1,
                                   uint64_t token2) noexcept;
ErrorRecord* BuildTokenRecord(unsigned site_low, unsigned site_high, int code,
                              const unsigned short* text, const unsigned short* token) noexcept;

// Length in units of a null-terminated UTF-16 text.
size_t WideLength(const unsigned short* text) noexcept;

// Exact name comparison shared by the kinds.
bool NameIs(const char* name, const char* expected) noexcept;

}  // namespace Common
