// The 32-byte wire form of quensa_message and the control requests of the snapshot driver.
#pragma once

#include <linux/ioctl.h>

#include <cstddef>
#include <cstdint>

#include <orvik/quensa.h>

namespace orvik {

// Wire form: eight little-endian 32-bit words; arg3 and arg4 are 64-bit
// values at unaligned offsets 12 and 20; the last word is always 0.
constexpr size_t kQuensaRecordBytes = 32;
constexpr size_t kQuensaTypeOffset = 0;
constexpr size_t kQuensaArg1Offset = 4;
constexpr size_t kQuensaArg2Offset = 8;
constexpr size_t kQuensaArg3Offset = 12;
constexpr size_t kQuensaArg4Offset = 20;
constexpr size_t kQuensaZeroOffset = 28;
static_assert(kQuensaZeroOffset + 4 == kQuensaRecordBytes, "the wire record is 32 bytes");

void EncodeQuensaRecord(const quensa_message& record, uint8_t (&out)[kQuensaRecordBytes]);
quensa_message DecodeQuensaRecord(const uint8_t (&in)[kQuensaRecordBytes]);

// Records passed with the control requests. Addresses are pointer-sized.
struct QuensaDeviceNumbers {
  uint32_t major;
  uint32_t minor;
};
static_assert(sizeof(QuensaDeviceNumbers) == 8, "major and minor words");

struct QuensaBindRequest {
  uint32_t major;
  uint32_t minor;
  uint32_t reserved;  // 0
};
static_assert(sizeof(QuensaBindRequest) == 12, "bind record");

struct QuensaDeviceInfoRequest {
  uint32_t major;
  uint32_t minor;
  uint64_t reply_address;  // a kQuensaDeviceInfoReplyBytes buffer
  uint32_t reserved;       // 0
  uint32_t reply_size;     // kQuensaDeviceInfoReplyBytes
};
static_assert(sizeof(QuensaDeviceInfoRequest) == 24, "device-information record");

struct QuensaQueueCountRequest {
  uint64_t count_address;  // a uint32_t that receives the count
};
static_assert(sizeof(QuensaQueueCountRequest) == 8, "queued-record count record");

struct QuensaAnnounceRequest {
  uint32_t descriptor;
};
static_assert(sizeof(QuensaAnnounceRequest) == 4, "announce record");

// Reply of the device-information request: 64 bytes, little-endian fields.
constexpr size_t kQuensaDeviceInfoReplyBytes = 64;
constexpr size_t kQuensaReplySectorCountOffset = 12;
constexpr size_t kQuensaReplyStartOffset = 20;
constexpr size_t kQuensaReplyWriteCounterOffset = 56;

// Control requests: type byte '*' (0x2a), numbers as the driver defines them.
constexpr unsigned char kQuensaIoctlType = 0x2a;
constexpr unsigned long kQuensaBindConnection = _IOW(kQuensaIoctlType, 0x00, QuensaBindRequest);
constexpr unsigned long kQuensaLockBound = _IO(kQuensaIoctlType, 0x01);
constexpr unsigned long kQuensaDeviceInfo = _IOW(kQuensaIoctlType, 0x07, QuensaDeviceInfoRequest);
constexpr unsigned long kQuensaFullLock = _IOW(kQuensaIoctlType, 0x08, QuensaDeviceNumbers);
constexpr unsigned long kQuensaFullUnlock = _IOW(kQuensaIoctlType, 0x09, QuensaDeviceNumbers);
constexpr unsigned long kQuensaUnlockBound = _IO(kQuensaIoctlType, 0x0a);
constexpr unsigned long kQuensaQueuedCount = _IOW(kQuensaIoctlType, 0x0b, QuensaQueueCountRequest);
constexpr unsigned long kQuensaAnnounceDescriptor = _IOW(kQuensaIoctlType, 0x0c, QuensaAnnounceRequest);
constexpr unsigned long kQuensaFastLock = _IOW(kQuensaIoctlType, 0x14, QuensaDeviceNumbers);
constexpr unsigned long kQuensaFastUnlock = _IOW(kQuensaIoctlType, 0x15, QuensaDeviceNumbers);

// Device placement from the driver: fills start and count from the reply
// when the request succeeds, leaves them untouched otherwise.
void QueryDeviceInformation(unsigned major, unsigned minor, uint64_t& start, uint64_t& count);
// The driver's write counter of a device; false when the driver cannot tell.
bool QueryWriteCounter(unsigned major, unsigned minor, uint64_t& counter);
// Tells the driver about a freshly opened device descriptor.
void AnnounceDeviceDescriptor(int fd);

}  // namespace orvik
