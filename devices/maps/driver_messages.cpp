// Driver messages: the wire form of records, the sender with its queue wait, and the device requests.
#include <sys/select.h>

#include <cstring>

#include "devices/driver/driver_link.h"
#include "devices/driver/quensa_record.h"
#include "devices/maps/wire_bytes.h"

#include <orvik/maps.h>

namespace orvik {

void EncodeQuensaRecord(const quensa_message& record, uint8_t (&out)[kQuensaRecordBytes]) {
  memset(out, 0, sizeof out);
  PutLe32(out + kQuensaTypeOffset, record.type);
  PutLe32(out + kQuensaArg1Offset, record.arg1);
  PutLe32(out + kQuensaArg2Offset, record.arg2);
  PutLe64(out + kQuensaArg3Offset, record.arg3);
  PutLe64(out + kQuensaArg4Offset, record.arg4);
}

quensa_message DecodeQuensaRecord(const uint8_t (&in)[kQuensaRecordBytes]) {
  quensa_message record;
  record.type = GetLe32(in + kQuensaTypeOffset);
  record.arg1 = GetLe32(in + kQuensaArg1Offset);
  record.arg2 = GetLe32(in + kQuensaArg2Offset);
  record.arg3 = GetLe64(in + kQuensaArg3Offset);
  record.arg4 = GetLe64(in + kQuensaArg4Offset);
  return record;
}

namespace {

constexpr int kQueueWaitTries = 3;
constexpr long kQueueWaitMicroseconds = 100000;

// Gives the notification thread time to read what the driver queued in
// answer: up to three rounds of "ask the count; when something is queued,
// sleep 100 ms". Nothing queued costs no sleep.
void WaitForDriverQueue(DriverLink& link, int fd) {
  uint32_t count = 0;
  QuensaQueueCountRequest request{reinterpret_cast<uintptr_t>(&count)};
  for (int tries = kQueueWaitTries; tries > 0; --tries) {
    count = 0;
    if (link.Control(fd, kQuensaQueuedCount, &request) == -1 || count == 0) return;
    timeval pause{0, kQueueWaitMicroseconds};
    select(0, nullptr, nullptr, nullptr, &pause);
  }
}

}  // namespace

int SendQuensaMessage(unsigned type, unsigned arg1, unsigned arg2, unsigned long long arg3,
                      unsigned long long arg4) {
  const int fd = GetGlobQuensaFD();
  if (fd == -1) return 1;
  quensa_message record;
  record.type = type;
  record.arg1 = arg1;
  record.arg2 = arg2;
  record.arg3 = arg3;
  record.arg4 = arg4;
  uint8_t wire[kQuensaRecordBytes];
  EncodeQuensaRecord(record, wire);
  DriverLink& link = ActiveDriverLink();
  const int result = link.Write(fd, wire, sizeof wire) == static_cast<ssize_t>(sizeof wire) ? 0 : 1;
  WaitForDriverQueue(link, fd);
  return result;
}

int send_SBE_AWAKE_ALL() { return SendQuensaMessage(kQuensaWakeAll, 0, 0, 0, 0); }

namespace {

bool AskDeviceInformation(unsigned major, unsigned minor, uint8_t (&reply)[kQuensaDeviceInfoReplyBytes]) {
  const int fd = GetGlobQuensaFD();
  if (fd == -1) return false;
  memset(reply, 0, sizeof reply);
  QuensaDeviceInfoRequest request{major, minor, reinterpret_cast<uintptr_t>(reply), 0,
                                  static_cast<uint32_t>(sizeof reply)};
  return ActiveDriverLink().Control(fd, kQuensaDeviceInfo, &request) != -1;
}

}  // namespace

void QueryDeviceInformation(unsigned major, unsigned minor, uint64_t& start, uint64_t& count) {
  uint8_t reply[kQuensaDeviceInfoReplyBytes];
  if (!AskDeviceInformation(major, minor, reply)) return;
  count = GetLe64(reply + kQuensaReplySectorCountOffset);
  start = GetLe64(reply + kQuensaReplyStartOffset);
}

bool QueryWriteCounter(unsigned major, unsigned minor, uint64_t& counter) {
  uint8_t reply[kQuensaDeviceInfoReplyBytes];
  if (!AskDeviceInformation(major, minor, reply)) return false;
  counter = GetLe64(reply + kQuensaReplyWriteCounterOffset);
  return true;
}

void AnnounceDeviceDescriptor(int fd) {
  const int session = GetGlobQuensaFD();
  if (session == -1 || fd < 0) return;
  QuensaAnnounceRequest request{static_cast<uint32_t>(fd)};
  ActiveDriverLink().Control(session, kQuensaAnnounceDescriptor, &request);
}

}  // namespace orvik
