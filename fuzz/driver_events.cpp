// Fuzz target: kernel uevent datagrams through the hotplug library's parser and the record conversion.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "devices/maps/hotplug_link.h"
#include "devices/driver/quensa_record.h"
// The parser is private to libkelbrin.so; its code is compiled into this target.
#include "standins/kelbrin/uevent_parser.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelbrin::Uevent event;
  if (kelbrin::ParseUevent(reinterpret_cast<const char*>(data), size, event)) {
    LinuxEx::LinuxKernelHotplugMessage message{event.action.c_str(), event.devpath.c_str(),
                                               event.has_devtype ? event.devtype.c_str() : nullptr,
                                               event.has_major ? event.major.c_str() : nullptr,
                                               event.has_minor ? event.minor.c_str() : nullptr,
                                               event.has_subsystem ? event.subsystem.c_str() : nullptr};
    quensa_message record;
    if (orvik::ConvertHotplugEntry(message, record) && (record.type < 256 || record.type > 261)) __builtin_trap();
  }
  if (size >= orvik::kQuensaRecordBytes) {
    uint8_t wire[orvik::kQuensaRecordBytes];
    memcpy(wire, data, sizeof wire);
    const quensa_message record = orvik::DecodeQuensaRecord(wire);
    uint8_t again[orvik::kQuensaRecordBytes];
    orvik::EncodeQuensaRecord(record, again);
    // Everything but the last word, which is always written as 0, survives.
    if (memcmp(wire, again, orvik::kQuensaZeroOffset) != 0) __builtin_trap();
  }
  return 0;
}
