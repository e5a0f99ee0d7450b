// SCSI INQUIRY and READ CAPACITY(16) requests on device paths, and the decoding of their answers.
#pragma once

#include <cstddef>
#include <cstdint>

// The record a device's resources keep as their inquiry data: two 32-bit
// lengths, then the data area (the 6-byte command on entry to the old-style
// request; the INQUIRY data, 36 bytes used, on return).
struct ScsiInquiryBuffer {
  uint32_t input_length;   // 0
  uint32_t output_length;  // 4
  unsigned char data[96];  // 8
};
static_assert(sizeof(ScsiInquiryBuffer) == 104, "the inquiry record is 104 bytes");

// Sends one SCSI command that reads `length` bytes from the device into `data`
// through SG_IO (through SafeIoctl, so never to a virtual block device);
// timeout_ms 0 leaves the kernel's default. True when the request went through
// and the device reported no error (ScsiRequestSucceeded).
bool ScsiReadFromDevice(int fd, unsigned char* command, unsigned command_length, void* data, unsigned length,
                        unsigned timeout_ms);

// READ CAPACITY(16) through SG_IO into a 32-byte buffer. True when the device
// answered without error. Never sent to virtual block devices (SafeIoctl).
bool ScsiReadCapacity16(const char* path, unsigned char* buffer32);

// INQUIRY (36 bytes) through SG_IO on an open descriptor; only on 2.6 and later
// kernels. True when the device answered without error.
bool ScsiInquirySgIo(int fd, ScsiInquiryBuffer& buffer);

// INQUIRY on a device path: SG_IO, then the old SCSI_IOCTL_SEND_COMMAND form.
bool ScsiInquiry(const char* path, ScsiInquiryBuffer& buffer);

// False only when an INQUIRY succeeds and says that the unit is not connected
// (ScsiInquiryReportsNotConnected).
bool ScsiUnitConnected(const char* path);

// Decoding of answers (pure functions over the recorded bytes).

// Whether the sense data report no error: a response code (byte 0 & 0x7F) of
// 0x70-0x7F and sense key 0 (byte 2 for the fixed formats 0x70 and 0x71, byte 1
// for the descriptor formats). Fewer than 3 bytes report an error.
bool ScsiSenseReportsNoError(const unsigned char* sense, size_t length);

// The outcome of a pass-through request: success when SCSI status, host status
// and the low four bits of the driver status are all 0; otherwise the sense
// data decide.
bool ScsiRequestSucceeded(unsigned status, unsigned host_status, unsigned driver_status,
                          const unsigned char* sense, size_t sense_length);

// True for INQUIRY data (at least 4 bytes) with the removable-medium bit
// (byte 1 bit 7), a response data format of 2 or more (byte 3 & 0x0F) and
// peripheral qualifier 001 (byte 0 & 0xE0 == 0x20).
bool ScsiInquiryReportsNotConnected(const unsigned char* data);

// The fields of a READ CAPACITY(16) answer (big-endian on the wire).
struct ScsiCapacity16 {
  uint64_t last_lba;              // bytes 0-7
  uint32_t logical_block_length;  // bytes 8-11
  unsigned physical_exponent;     // byte 13 & 0x0F: 2^n logical blocks per physical block
  uint32_t lowest_aligned_lba;    // ((byte 14 & 0x3F) << 8) | byte 15
};
ScsiCapacity16 ParseReadCapacity16(const unsigned char* buffer32);
