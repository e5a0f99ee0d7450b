// Control records of POSIX directories and files, and the time split they share.
#pragma once

#include <orvik/export.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

class file_identifier;
class record_sink;
class record_source;
class transfer_callback;

// Every record starts with a 32-bit tag in host (little-endian) order whose
// four bytes, in memory order, spell the tag: "BKUP" is 42 4B 55 50 and reads
// as 0x50554B42. Times are signed milliseconds since 1970-01-01 UTC.
constexpr uint32_t MakeControlTag(const char (&tag)[5]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(tag[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(tag[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(tag[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(tag[3])) << 24;
}

constexpr uint32_t kTagBackup = MakeControlTag("BKUP");
constexpr uint32_t kTagRestore = MakeControlTag("RSTR");
constexpr uint32_t kTagSetTimes = MakeControlTag("STME");
constexpr uint32_t kTagSystemPath = MakeControlTag("GSYP");
constexpr uint32_t kTagIoctl = MakeControlTag("UIOC");
constexpr uint32_t kTagFileTimes = MakeControlTag("SFTM");
constexpr uint32_t kTagSector = MakeControlTag("GSEC");
static_assert(kTagBackup == 0x50554B42 && kTagRestore == 0x52545352 && kTagSetTimes == 0x454D5453 &&
                  kTagSystemPath == 0x50595347,
              "directory tags");
static_assert(kTagIoctl == 0x434F4955 && kTagFileTimes == 0x4D544653 && kTagSector == 0x43455347,
              "file tags");

// The tag of a record (its first 32-bit word).
inline uint32_t ControlTag(const void* record) {
  uint32_t tag;
  std::memcpy(&tag, record, sizeof tag);
  return tag;
}

// Transfer flags of "BKUP" and "RSTR" requests.
enum transfer_flags : uint32_t {
  kTransferNoTimes = 2,   // restore: do not set times
  kTransferNoData = 4,    // backup: no file data
  kTransferDataOnly = 8,  // backup: no attribute, time or POSIX-entry record
};

// The request block of "BKUP": where the records go, the callback (may be
// null) and the flags. Records that carry pointers use pointer-sized fields.
struct backup_request {
  record_sink* sink = nullptr;
  transfer_callback* callback = nullptr;
  uint32_t flags = 0;
};

// The request block of "RSTR": where the records come from, the callback
// (may be null) and the flags.
struct restore_request {
  record_source* source = nullptr;
  transfer_callback* callback = nullptr;
  uint32_t flags = 0;
};

// "BKUP": back up the identified entry of the directory, or the directory
// itself for a null identifier.
struct bkup_record {
  uint32_t tag = kTagBackup;
  backup_request request;
  const file_identifier* entry = nullptr;
};

// "RSTR": restore one entry named `name` inside the directory.
struct rstr_record {
  uint32_t tag = kTagRestore;
  restore_request request;
  const unsigned short* name = nullptr;
};

// "STME": set the modification and access times of an entry; the second
// time (creation) is not applied by POSIX directories.
struct stme_record {
  uint32_t tag = kTagSetTimes;
  const unsigned short* name = nullptr;
  int64_t modification = 0;
  int64_t creation = 0;
  int64_t access = 0;
};

// "GSYP": the directory's path (with a trailing '/', owned by the directory)
// and the device number of the nearest existing ancestor.
struct gsyp_record {
  uint32_t tag = kTagSystemPath;
  uint32_t zero1 = 0;
  uint32_t zero2 = 0;
  const unsigned short* path = nullptr;  // out
  uint32_t major = 0;                    // out
  uint32_t minor = 0;                    // out
};

// "UIOC": an ioctl on the file's descriptor, through the library's ioctl
// guard (SCSI pass-through to a virtual block device is refused: -1, EINVAL).
struct uioc_record {
  uint32_t tag = kTagIoctl;
  uint32_t request = 0;
  uintptr_t argument = 0;   // a value or a pointer, passed through
  int32_t result = 0;       // out
  int32_t error_number = 0;  // out, only when result is not 0
};

static_assert(offsetof(bkup_record, request) == 8 && offsetof(bkup_record, entry) == 32 &&
                  sizeof(bkup_record) == 40,
              "BKUP layout");
static_assert(offsetof(rstr_record, name) == 32 && sizeof(rstr_record) == 40, "RSTR layout");
static_assert(offsetof(stme_record, modification) == 16 && sizeof(stme_record) == 40, "STME layout");
static_assert(offsetof(gsyp_record, path) == 16 && offsetof(gsyp_record, minor) == 28 &&
                  sizeof(gsyp_record) == 32,
              "GSYP layout");
static_assert(offsetof(uioc_record, result) == 16 && sizeof(uioc_record) == 24, "UIOC layout");

// "SFTM" and "GSEC" carry no pointer and keep their byte layouts:
// SFTM (28 bytes): tag, modification time at 4, creation time at 12 (not
// applied), access time at 20. GSEC (13 bytes): tag, 64-bit sector at 4,
// flag byte at 12.
constexpr size_t kSftmSize = 28;
constexpr size_t kSftmModification = 4;
constexpr size_t kSftmCreation = 12;
constexpr size_t kSftmAccess = 20;
constexpr size_t kGsecSize = 13;
constexpr size_t kGsecSector = 4;
constexpr size_t kGsecFlag = 12;

inline void EncodeSftm(unsigned char (&record)[kSftmSize], int64_t modification, int64_t creation,
                       int64_t access) {
  uint32_t tag = kTagFileTimes;
  std::memcpy(record, &tag, 4);
  std::memcpy(record + kSftmModification, &modification, 8);
  std::memcpy(record + kSftmCreation, &creation, 8);
  std::memcpy(record + kSftmAccess, &access, 8);
}

// A time in milliseconds as whole seconds and nanoseconds, rounding toward
// minus infinity so that times before 1970 keep a nanosecond part in
// [0, 999999999].
struct split_time {
  int64_t seconds;
  long nanoseconds;
};

inline split_time SplitMilliseconds(int64_t milliseconds) {
  int64_t seconds = milliseconds / 1000;
  int64_t rest = milliseconds % 1000;
  if (rest < 0) {
    rest += 1000;
    seconds -= 1;
  }
  return split_time{seconds, static_cast<long>(rest) * 1000000L};
}
