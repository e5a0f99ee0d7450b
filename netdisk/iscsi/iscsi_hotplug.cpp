// The iSCSI hotplug tracker: SCSI device records from sysfs, block numbers from hotplug events.
#include "netdisk/iscsi/iscsi_hotplug.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include <orvik/mutex.h>

#include "devices/maps/hotplug_link.h"
#include "netdisk/common/device_numbers.h"

namespace IscsiDevices {

namespace {

using Netdisk::FieldText;

struct IscsiDeviceRecord {
  std::string Address;
  unsigned Port = 0;
  std::string TargetName;
  std::set<uint64_t> DiskNumbers;
  std::set<uint64_t> PartitionNumbers;
};

bool StartsWith(const std::string& text, const char* prefix) { return text.compare(0, std::strlen(prefix), prefix) == 0; }

// The text after `prefix` up to the next "/" (or the end); the rest of the
// path goes to `rest`. False when the path does not begin with the prefix.
bool TakeComponent(const std::string& path, const char* prefix, std::string& value, std::string& rest) {
  if (!StartsWith(path, prefix)) return false;
  const size_t begin = std::strlen(prefix);
  const size_t end = path.find('/', begin);
  value = path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  rest = end == std::string::npos ? std::string() : path.substr(end);
  return true;
}

class IscsiHotplugData : public IscsiHotplug {
 public:
  IscsiHotplugData(const Netdisk::SystemPaths& paths, bool listen) : sys_(paths.Path(paths.sys)), listen_(listen) {
    if (listen_) listen_ = orvik::RegisterKernelHotplug(IscsiHotplugCallback, this);
  }
  ~IscsiHotplugData() override {
    if (listen_) orvik::UnregisterKernelHotplug(IscsiHotplugCallback, this);
  }

  bool IsOwnDevice(unsigned major, unsigned minor) override {
    const uint64_t number = Netdisk::MakeDeviceNumber(major, minor);
    Common::MutexGuard guard(Lock);
    for (const auto& entry : ScsiDevices) {
      if (entry.second.DiskNumbers.count(number) != 0 || entry.second.PartitionNumbers.count(number) != 0)
        return true;
    }
    return false;
  }

  void GetTargetDevices(const std::string& address, unsigned port, const std::string& target,
                        std::list<TargetDevice>& devices, std::list<TargetDisk>& disks) override {
    devices.clear();
    disks.clear();
    Common::MutexGuard guard(Lock);
    for (const auto& entry : ScsiDevices) {
      const IscsiDeviceRecord& record = entry.second;
      if (record.Address != address || record.Port != port || record.TargetName != target) continue;
      devices.push_back(TargetDevice{entry.first});
      for (uint64_t number : record.DiskNumbers)
        disks.push_back(TargetDisk{entry.first, Netdisk::DeviceMajor(number), Netdisk::DeviceMinor(number)});
    }
  }

  void HandleRecord(const LinuxEx::LinuxKernelHotplugMessage& message) {
    const std::string action = FieldText(message.action);
    const bool adding = action == "add";
    if (!adding && action != "remove") return;
    const std::string subsystem = FieldText(message.subsystem);
    const std::string type = FieldText(message.devtype);
    const std::string path = FieldText(message.devpath);
    if (subsystem == "scsi") {
      if (type == "scsi_device") ScsiDeviceEvent(adding, path);
      return;
    }
    if (subsystem != "block" || (type != "disk" && type != "partition")) return;
    const uint64_t number =
        Netdisk::MakeDeviceNumber(Netdisk::LeadingNumber(message.major), Netdisk::LeadingNumber(message.minor));
    if (adding) BlockAdded(path, number, type == "partition");
    else BlockRemoved(number);
  }

 private:
  void ScsiDeviceEvent(bool adding, const std::string& path) {
    if (!Netdisk::IsCleanDevicePath(path) || !StartsWith(path, "/devices/")) return;
    if (!adding) {
      Common::MutexGuard guard(Lock);
      ScsiDevices.erase(path);
      return;
    }
    std::string host, session, rest;
    std::string after_host = path;
    if (TakeComponent(path, "/devices/platform/host", host, rest)) after_host = rest;
    if (!TakeComponent(after_host, "/session", session, rest)) return;
    if (!Netdisk::IsDecimal(host) || !Netdisk::IsDecimal(session)) return;
    const std::string connection = FindConnection(sys_ + "/devices/platform/host" + host + "/session" + session);
    if (connection.empty()) return;
    IscsiDeviceRecord record;
    record.TargetName = Netdisk::ReadFirstLine(sys_ + "/class/iscsi_session/session" + session + "/targetname");
    record.Address = Netdisk::ReadFirstLine(sys_ + "/class/iscsi_connection/connection" + connection + "/address");
    const std::string port = Netdisk::ReadFirstLine(sys_ + "/class/iscsi_connection/connection" + connection + "/port");
    if (record.TargetName.empty() || record.Address.empty() || port.empty() || port[0] < '0' || port[0] > '9') return;
    record.Port = Netdisk::LeadingNumber(port.c_str());
    Common::MutexGuard guard(Lock);
    ScsiDevices[path] = record;
  }

  // The connection number of the session folder: the rest of the name of
  // its first sub-folder named "connection...".
  static std::string FindConnection(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return "";
    std::string found;
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || !StartsWith(name, "connection")) continue;
      struct stat st;
      if (stat((folder + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      found = name.substr(std::strlen("connection"));
      break;
    }
    closedir(dir);
    return found;
  }

  void BlockAdded(const std::string& path, uint64_t number, bool partition) {
    if (!Netdisk::IsCleanDevicePath(path) || (!StartsWith(path, "/devices/") && !StartsWith(path, "/block/"))) return;
    Common::MutexGuard guard(Lock);
    if (ScsiDevices.empty()) return;
    std::string owner = path;
    if (partition) {
      const size_t slash = path.rfind('/');
      if (slash != std::string::npos && slash > 0) owner = path.substr(0, slash);
    }
    const std::string scsi = ScsiDeviceOf(owner);
    const auto record = ScsiDevices.find(scsi);
    if (record == ScsiDevices.end()) return;
    (partition ? record->second.PartitionNumbers : record->second.DiskNumbers).insert(number);
  }

  // The SCSI device path (below /sys) that the block device's "device" link
  // leads to, "" when it leads nowhere under /sys/devices.
  std::string ScsiDeviceOf(const std::string& block_path) const {
    const std::string link = sys_ + block_path + "/device";
    char text[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), text, sizeof text - 1);
    if (n <= 0) return "";
    text[n] = 0;
    if (text[0] == '/') return Netdisk::IsCleanDevicePath(text) ? std::string(text) : std::string();
    char resolved[PATH_MAX];
    if (realpath((sys_ + block_path + "/" + text).c_str(), resolved) == nullptr) return "";
    const std::string full = resolved;
    const std::string prefix = sys_ + "/devices/";
    if (full.compare(0, prefix.size(), prefix) != 0) return "";
    return full.substr(sys_.size());
  }

  void BlockRemoved(uint64_t number) {
    Common::MutexGuard guard(Lock);
    for (auto& entry : ScsiDevices) {
      entry.second.DiskNumbers.erase(number);
      entry.second.PartitionNumbers.erase(number);
    }
  }

  std::map<std::string, IscsiDeviceRecord> ScsiDevices;  // guarded by Lock
  Common::Mutex Lock;
  const std::string sys_;
  bool listen_;
};

}  // namespace

std::unique_ptr<IscsiHotplug> CreateIscsiHotplug(const Netdisk::SystemPaths& paths, bool listen) {
  return std::unique_ptr<IscsiHotplug>(new IscsiHotplugData(paths, listen));
}

void IscsiHotplugCallback(const LinuxEx::LinuxKernelHotplugMessage* messages, void* context) {
  if (messages == nullptr || context == nullptr) return;
  IscsiHotplugData* tracker = static_cast<IscsiHotplugData*>(context);
  for (const LinuxEx::LinuxKernelHotplugMessage* m = messages; m->action != nullptr; ++m) tracker->HandleRecord(*m);
}

}  // namespace IscsiDevices
