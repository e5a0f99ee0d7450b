// SCSI INQUIRY and READ CAPACITY(16) through SG_IO and the old send-command request.
#include "foundation/common/scsi_probe.h"

#include <fcntl.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/common/safe_ioctl.h"
#include "foundation/common/tool_search.h"

namespace {

constexpr unsigned kSenseLength = 32;

// Opens a device path read-only (close-on-exec), retrying interrupted opens.
int OpenDevice(const char* path, int extra_flags) {
  if (path == nullptr) return -1;
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC | extra_flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

bool ScsiSenseReportsNoError(const unsigned char* sense, size_t length) {
  if (sense == nullptr || length < 3) return false;
  const unsigned response = sense[0] & 0x7F;
  if (response < 0x70) return false;
  const unsigned key = (response == 0x70 || response == 0x71) ? (sense[2] & 0x0F) : (sense[1] & 0x0F);
  return key == 0;
}

bool ScsiRequestSucceeded(unsigned status, unsigned host_status, unsigned driver_status,
                          const unsigned char* sense, size_t sense_length) {
  if (status == 0 && host_status == 0 && (driver_status & 0x0F) == 0) return true;
  return ScsiSenseReportsNoError(sense, sense_length);
}

bool ScsiInquiryReportsNotConnected(const unsigned char* data) {
  return (data[1] & 0x80) != 0 && (data[3] & 0x0F) >= 2 && (data[0] & 0xE0) == 0x20;
}

ScsiCapacity16 ParseReadCapacity16(const unsigned char* b) {
  ScsiCapacity16 capacity;
  capacity.last_lba = 0;
  for (int i = 0; i < 8; ++i) capacity.last_lba = (capacity.last_lba << 8) | b[i];
  capacity.logical_block_length = (uint32_t{b[8]} << 24) | (uint32_t{b[9]} << 16) |
                                  (uint32_t{b[10]} << 8) | b[11];
  capacity.physical_exponent = b[13] & 0x0F;
  capacity.lowest_aligned_lba = (uint32_t{b[14] & 0x3Fu} << 8) | b[15];
  return capacity;
}

bool ScsiReadFromDevice(int fd, unsigned char* command, unsigned command_length, void* data, unsigned length,
                        unsigned timeout_ms) {
  unsigned char sense[kSenseLength] = {0};
  sg_io_hdr_t request;
  std::memset(&request, 0, sizeof(request));
  request.interface_id = 'S';
  request.dxfer_direction = SG_DXFER_FROM_DEV;
  request.cmd_len = static_cast<unsigned char>(command_length);
  request.cmdp = command;
  request.dxfer_len = length;
  request.dxferp = data;
  request.mx_sb_len = sizeof(sense);
  request.sbp = sense;
  request.timeout = timeout_ms;
  if (SafeIoctl(fd, SG_IO, static_cast<void*>(&request)) != 0) return false;
  // An answer with CHECK CONDITION carries no data: not a success.
  return ScsiRequestSucceeded(request.status, request.host_status, request.driver_status, sense,
                              sizeof(sense));
}

bool ScsiReadCapacity16(const char* path, unsigned char* buffer32) {
  int fd = OpenDevice(path, 0);
  if (fd < 0) return false;
  unsigned char command[16] = {0};
  command[0] = 0x9E;  // SERVICE ACTION IN(16)
  command[1] = 0x10;  // READ CAPACITY(16)
  command[13] = 32;   // allocation length
  const bool ok = ScsiReadFromDevice(fd, command, sizeof(command), buffer32, 32, 20000);
  close(fd);
  return ok;
}

bool ScsiInquirySgIo(int fd, ScsiInquiryBuffer& buffer) {
  if (!Common::IsKernel26()) return false;
  std::memset(&buffer, 0, sizeof(buffer));
  unsigned char command[6] = {0x12, 0, 0, 0, 36, 0};  // INQUIRY, allocation length 36
  return ScsiReadFromDevice(fd, command, sizeof(command), buffer.data, 36, 0);
}

bool ScsiInquiry(const char* path, ScsiInquiryBuffer& buffer) {
  int fd = OpenDevice(path, O_NONBLOCK);
  if (fd < 0) return false;
  bool ok = ScsiInquirySgIo(fd, buffer);
  if (!ok) {
    std::memset(&buffer, 0, sizeof(buffer));
    buffer.output_length = 36;
    buffer.data[0] = 0x12;  // INQUIRY
    buffer.data[4] = 36;
    ok = SafeIoctl(fd, SCSI_IOCTL_SEND_COMMAND, static_cast<void*>(&buffer)) == 0;
  }
  close(fd);
  return ok;
}

bool ScsiUnitConnected(const char* path) {
  ScsiInquiryBuffer buffer;
  if (!ScsiInquiry(path, buffer)) return true;
  return !ScsiInquiryReportsNotConnected(buffer.data);
}
