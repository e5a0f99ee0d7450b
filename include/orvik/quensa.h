// Snapshot-driver notification records, the notification callbacks and the driver messages.
#pragma once

#include <cstdint>

#include <orvik/export.h>

// One notification or message of the snapshot driver. Word 0 is the type;
// for device events arg1 and arg2 are the device's major and minor number.
// On the control device the record travels as 32 little-endian bytes (see
// devices/driver/quensa_record.h); in the process it is this plain value.
struct quensa_message {
  uint32_t type = 0;
  uint32_t arg1 = 0;
  uint32_t arg2 = 0;
  uint64_t arg3 = 0;
  uint64_t arg4 = 0;
};

// Notification types that users receive.
enum QuensaNotificationType : uint32_t {
  kQuensaEndOfBatch = 0,
  kQuensaDiskAddedOrRemoved = 1,
  kQuensaVolumeAddedOrRemoved = 2,
  kQuensaDiskChanged = 3,
  kQuensaDriverEvent = 4,
  kQuensaVolumeChanged = 5,
  kQuensaSuspend = 128,
  kQuensaResume = 129,
  kQuensaWakeAll = 130,
  kQuensaKernelDiskAdded = 256,
  kQuensaKernelDiskRemoved = 257,
  kQuensaKernelDiskChanged = 258,
  kQuensaKernelPartitionAdded = 259,
  kQuensaKernelPartitionRemoved = 260,
  kQuensaKernelPartitionChanged = 261,
};

namespace LinuxEx {

// A notification callback: receives one record, valid only during the call,
// and the context given at registration. Callbacks run on the library's
// notification thread (or on a thread that resumes delivery), never two at a
// time for one list.
using QuensaCallBack = void (*)(const quensa_message* record, void* context);

// Adds a user callback; false when the dispatcher is stopped. A function
// registered twice is called twice.
ORVIK_EXPORT bool RegisterQuensaCallBack(QuensaCallBack fn, void* context);
// Removes every registration of fn, whatever its context. When it returns,
// fn runs on no other thread (a callback may remove itself): it waits for
// every call of fn that is running on another thread to return.
// NOTE: so a caller must not hold a lock that fn takes (or that anything fn
// waits for needs) while it unregisters fn: the call would never return.
ORVIK_EXPORT void UnregisterQuensaCallBack(QuensaCallBack fn);
// Holds user notifications until the matching resume; while held they are
// merged (the last disk and volume add/remove, the last disk and volume
// change per device, the first driver event per device). Every suspend must
// be matched by one resume; a resume without a suspend is ignored.
ORVIK_EXPORT void SuspendCallbacks();
ORVIK_EXPORT void ResumeCallbacks();

}  // namespace LinuxEx

namespace orvik {

// Writes one record to the driver and waits (at most about 300 ms) until the
// driver's queue of answers is read. 0 when all 32 bytes were written, 1
// otherwise (also without a driver connection).
ORVIK_EXPORT int SendQuensaMessage(unsigned type, unsigned arg1, unsigned arg2, unsigned long long arg3,
                                   unsigned long long arg4);
// Wakes every reader of the control device (message 130).
ORVIK_EXPORT int send_SBE_AWAKE_ALL();

// The library's own handler of a batch of records ended by a record of type
// 0: drops an add cancelled by a remove of the same volume and repeated
// records, then handles each remaining record.
ORVIK_EXPORT void LinexHandleQuensaNotify(const quensa_message* records, void* context);
// Handles one record: waits for the kernel's partition list, reloads the
// maps and posts the user notifications.
ORVIK_EXPORT void LinexHandleQuensaMessageNotify(const quensa_message& record);
// Enters a volume of count sectors at start on the disk disk_index before the
// kernel shows it; true when the volume map holds it afterwards (its index in
// index).
ORVIK_EXPORT bool HandleVolCreateInt(unsigned disk_index, unsigned start, unsigned count, unsigned& index);

}  // namespace orvik
