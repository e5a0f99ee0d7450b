// The NDAS hotplug tracker: disk and partition numbers per serial number from block events.
#include "netdisk/ndas/ndas_hotplug.h"

#include <map>
#include <set>

#include <orvik/mutex.h>

#include "devices/maps/hotplug_link.h"
#include "netdisk/common/device_numbers.h"

namespace NdasDevices {

namespace {

using Netdisk::FieldText;

struct NdasDiskSets {
  std::set<uint64_t> DiskNumbers;
  std::set<uint64_t> PartitionNumbers;
};

class NdasHotplugData : public NdasHotplug {
 public:
  explicit NdasHotplugData(bool listen) : listen_(listen) {
    if (listen_) listen_ = orvik::RegisterKernelHotplug(NdasHotplugCallback, this);
  }
  ~NdasHotplugData() override {
    if (listen_) orvik::UnregisterKernelHotplug(NdasHotplugCallback, this);
  }

  bool IsOwnDevice(unsigned major, unsigned minor) override {
    const uint64_t number = Netdisk::MakeDeviceNumber(major, minor);
    Common::MutexGuard guard(Lock);
    for (const auto& entry : SerialDisks) {
      if (entry.second.DiskNumbers.count(number) != 0 || entry.second.PartitionNumbers.count(number) != 0)
        return true;
    }
    return false;
  }

  void GetDeviceDisks(const std::string& serial, std::list<uint64_t>& disks) override {
    Common::MutexGuard guard(Lock);
    disks.clear();
    const auto entry = SerialDisks.find(serial);
    if (entry == SerialDisks.end()) return;
    disks.assign(entry->second.DiskNumbers.begin(), entry->second.DiskNumbers.end());
  }

  void HandleRecord(const LinuxEx::LinuxKernelHotplugMessage& message) {
    if (std::string(FieldText(message.subsystem)) != "block") return;
    const std::string action = FieldText(message.action);
    const bool adding = action == "add";
    if (!adding && action != "remove") return;
    std::string serial;
    if (!SerialOfNdasPath(FieldText(message.devpath), serial)) return;
    const std::string type = FieldText(message.devtype);
    if (type != "disk" && type != "partition") return;
    const uint64_t number =
        Netdisk::MakeDeviceNumber(Netdisk::LeadingNumber(message.major), Netdisk::LeadingNumber(message.minor));
    Common::MutexGuard guard(Lock);
    auto entry = SerialDisks.find(serial);
    if (entry == SerialDisks.end()) {
      if (!adding) return;
      entry = SerialDisks.emplace(serial, NdasDiskSets()).first;
    }
    std::set<uint64_t>& numbers = type == "partition" ? entry->second.PartitionNumbers : entry->second.DiskNumbers;
    if (adding) {
      numbers.insert(number);
      return;
    }
    numbers.erase(number);
    if (entry->second.DiskNumbers.empty() && entry->second.PartitionNumbers.empty()) SerialDisks.erase(entry);
  }

 private:
  std::map<std::string, NdasDiskSets> SerialDisks;  // guarded by Lock
  Common::Mutex Lock;
  bool listen_;
};

}  // namespace

bool SerialOfNdasPath(const std::string& path, std::string& serial) {
  serial.clear();
  if (!Netdisk::IsCleanDevicePath(path)) return false;
  std::string rest;
  if (path.compare(0, 12, "/block/ndas-") == 0) {
    rest = path.substr(12);
  } else {
    const size_t slash = path.rfind('/');
    const std::string last = path.substr(slash + 1);
    if (path.compare(0, 9, "/devices/") != 0 || path.find("/block/") == std::string::npos ||
        last.compare(0, 5, "ndas-") != 0)
      return false;
    rest = last.substr(5);
  }
  serial = rest.substr(0, rest.find_first_of("-/"));
  return true;
}

std::unique_ptr<NdasHotplug> CreateNdasHotplug(bool listen) {
  return std::unique_ptr<NdasHotplug>(new NdasHotplugData(listen));
}

void NdasHotplugCallback(const LinuxEx::LinuxKernelHotplugMessage* messages, void* context) {
  if (messages == nullptr || context == nullptr) return;
  NdasHotplugData* tracker = static_cast<NdasHotplugData*>(context);
  for (const LinuxEx::LinuxKernelHotplugMessage* m = messages; m->action != nullptr; ++m) tracker->HandleRecord(*m);
}

}  // namespace NdasDevices
