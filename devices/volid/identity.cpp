// ATA identify data of a unit: gathering through the kernel and cleaning of its text fields.
#include "devices/volid/identity.h"

#include <linux/hdreg.h>

#include <cstring>

#include <orvik/device_resources.h>
#include <orvik/unix_vol_id.h>

#include "foundation/common/safe_ioctl.h"
#include "foundation/common/scsi_probe.h"
#include "foundation/common/tool_search.h"

namespace orvik {

void CleanIdentifyField(unsigned char* data, size_t begin, size_t end) {
  for (size_t i = begin; i + 1 < end; i += 2) std::swap(data[i], data[i + 1]);
  size_t in = begin;
  while (in < end && data[in] == ' ') ++in;
  size_t out = begin;
  for (; in < end && data[in] != 0; ++in) {
    const bool blank = data[in] == ' ';
    if (blank && (in + 1 == end || data[in + 1] == ' ' || data[in + 1] == 0)) continue;
    data[out++] = data[in];
  }
  memset(data + out, 0, end - out);
}

void CleanIdentifyData(unsigned char* data) {
  CleanIdentifyField(data, 54, 94);
  data[93] = 0;
  CleanIdentifyField(data, 46, 54);
  CleanIdentifyField(data, 20, 40);
}

namespace {

bool AtaPassThroughIdentify(DeviceObject* device, unsigned char* out) {
  unsigned char cdb[16] = {0};
  cdb[0] = 0x85;  // ATA PASS-THROUGH (16)
  cdb[1] = 0x08;  // PIO data-in
  cdb[2] = 0x2E;  // from the device, length in blocks, in the sector-count field
  cdb[6] = 1;
  cdb[14] = 0xEC;  // IDENTIFY DEVICE
  return ScsiReadFromDevice(device->Descriptor(), cdb, sizeof cdb, out, kIdentifySize, 20000);
}

}  // namespace

std::unique_ptr<unsigned char[]> GatherIdentity(DeviceObject* device, int32_t iface_type, bool cdrom) {
  if (!device) return nullptr;
  std::unique_ptr<unsigned char[]> kept(new unsigned char[kIdentifySize]());
  if (device->IOCtl(HDIO_GET_IDENTITY, kept.get()) != 0) kept.reset();
  // A packet device (bit 15 of word 0) and a CD-ROM keep what the kernel said.
  if (kept && (IdentifyWord(kept.get(), 0) & 0x8000)) return kept;
  if (cdrom) return kept;

  std::unique_ptr<unsigned char[]> asked(new unsigned char[kIdentifySize]());
  bool got = false;
  if (iface_type == IfaceIde || iface_type == IfaceSata) {
    unsigned char cmd[4 + kIdentifySize] = {0xEC, 0, 0, 1};
    if (device->IOCtl(HDIO_DRIVE_CMD, cmd) == 0) {
      memcpy(asked.get(), cmd + 4, kIdentifySize);
      got = true;
    } else {
      got = AtaPassThroughIdentify(device, asked.get());
    }
  } else if (iface_type == IfaceScsi || iface_type == IfaceUsb) {
    got = AtaPassThroughIdentify(device, asked.get());
  } else {
    return kept;
  }
  if (!got) return kept;
  CleanIdentifyData(asked.get());
  return asked;
}

}  // namespace orvik
