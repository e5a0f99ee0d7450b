// Backup records of one file-system entry and the host objects they travel through.
#pragma once

#include <orvik/export.h>

#include <orvik/file_object.h>

#include <cstdint>
#include <memory>

// A directory entry travels as a sequence of typed records between the host
// application and a directory's "BKUP" and "RSTR" requests. All numbers in
// the payloads are little-endian.
enum backup_record_type : uint32_t {
  kRecordAttributes = 1,  // u32 attribute word; 0x10 = directory
  kRecordWin32Stream = 2,  // file data in the Win32 backup-stream layout (read only)
  kRecordUnsupported = 3,  // an entry this restore cannot create (read only)
  kRecordData = 4,         // the file's bytes
  kRecordTimes = 5,        // u64 modification time, u64 creation time (ms since 1970)
  kRecordPosixEntry = 6,   // the POSIX entry record below
  kRecordXAttrs = 7,       // extended attributes (posix_restore.cpp)
};

// The attribute bit of a directory.
constexpr uint32_t kAttributeDirectory = 0x10;

// The POSIX entry record (type 6):
//   0  u32 size of the whole record
//   4  u32 entry kind (0 file, 1 char device, 2 block device, 3 FIFO,
//      4 socket, 5 symbolic link, 128 directory; 6 reads as a file)
//   8  u32 owner user id
//  12  u32 owner group id
//  16  u32 POSIX mode (all ones when unknown)
//  20  u32 major, 24 u32 minor              (kinds 1 and 2: 28 bytes)
//  20  u16 n, 22 n+1 UTF-16 units ending in 0 (kind 5: 20 + 2(n+2) bytes)
// Every other kind: 20 bytes.
constexpr uint32_t kPosixEntryHeaderSize = 20;
constexpr uint32_t kPosixEntryDeviceSize = 28;
constexpr uint32_t kPosixEntryMaxTarget = 0xFFFF;
// The largest record any kind can have (a link target of 65535 units).
constexpr uint32_t kPosixEntryMaxSize = kPosixEntryHeaderSize + 2 * (kPosixEntryMaxTarget + 2);

// A block of bytes handed to a record writer: the bytes are at base + offset.
// Released through its virtual destructor.
class ORVIK_EXPORT data_block {
 public:
  virtual ~data_block() = default;
  unsigned char* bytes() const { return base + offset; }

  unsigned char* base = nullptr;
  uint32_t length = 0;
  uint32_t offset = 0;
};

// The host's allocator of data blocks.
class ORVIK_EXPORT block_allocator {
 public:
  virtual data_block* allocate(uint32_t size) = 0;
  virtual void release(data_block* block) = 0;

 protected:
  virtual ~block_allocator() = default;
};

// One record being written; destroying the writer ends the record. Holds a
// sticky error like a file object.
class ORVIK_EXPORT record_writer : public virtual file_object {
 public:
  ~record_writer() override = default;
  virtual block_allocator* allocator() = 0;
  // Appends a block, taking it over.
  virtual void append(data_block* block) = 0;
};

// Where a backup sends its records. open_record answers null on failure and
// then holds the reason as its sticky error.
class ORVIK_EXPORT record_sink : public virtual file_object {
 public:
  ~record_sink() override = default;
  virtual record_writer* open_record(uint32_t type) = 0;
};

// Where a restore reads its records from: the next record as an owned input
// stream, its type stored in *type; null when the entry has no more records.
class ORVIK_EXPORT record_source {
 public:
  virtual ~record_source() = default;
  virtual i_file* next_record(unsigned char* type) = 0;
};

// The host's progress, cancel and error-question object.
class ORVIK_EXPORT transfer_callback {
 public:
  virtual ~transfer_callback() = default;
  // Bytes transferred: a piece's size (restore) or the running total (backup).
  virtual void progress(uint64_t bytes) = 0;
  // True when the transfer is to be cancelled.
  virtual bool cancelled() = 0;
  // After an error: 0 or 1 fail, 2 skip the error.
  virtual uint32_t ask_after_error(uint32_t reserved, const unsigned short* text) = 0;
};

namespace RestoreHelpers {

// The answer of ask_after_error that skips an error.
constexpr uint32_t kAnswerSkip = 2;

// The size of the POSIX entry record for a kind and a link-target length
// (units, used for kind 5 only).
ORVIK_EXPORT uint32_t PosixEntryRecordSize(uint32_t kind, uint32_t target_length);

// A new record of that size with its size and kind fields set and the rest
// zero; null when the target is longer than the record can hold.
ORVIK_EXPORT std::unique_ptr<unsigned char[]> AllocatePosixEntryRecord(uint32_t kind, uint32_t target_length);

// A data block of `length` bytes from `allocator`, holding a copy of
// `bytes`; null when the allocator gives none.
ORVIK_EXPORT data_block* MakeDataBlock(block_allocator* allocator, const void* bytes, uint32_t length);

// Little-endian field access for the records' payloads.
ORVIK_EXPORT uint16_t GetLe16(const unsigned char* p);
ORVIK_EXPORT uint32_t GetLe32(const unsigned char* p);
ORVIK_EXPORT uint64_t GetLe64(const unsigned char* p);
ORVIK_EXPORT void PutLe16(unsigned char* p, uint16_t value);
ORVIK_EXPORT void PutLe32(unsigned char* p, uint32_t value);
ORVIK_EXPORT void PutLe64(unsigned char* p, uint64_t value);

// True for a name that stays inside its directory: not null, not empty, no
// '/', not "." and not "..". Names from backup data are checked with it
// before anything is created, changed or removed.
ORVIK_EXPORT bool IsPlainEntryName(const unsigned short* name);
ORVIK_EXPORT bool IsPlainEntryName(const char* name);

}  // namespace RestoreHelpers
