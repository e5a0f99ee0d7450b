// LinuxEx::NDAS: start-up, connecting and disconnecting devices through ndasadmin, their disks, and IsNdasDevice.
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <list>
#include <memory>

#include <orvik/mutex.h>
#include <orvik/ndas.h>

#include "devices/volid/device_hooks.h"
#include "foundation/common/thread.h"
#include "netdisk/common/device_numbers.h"
#include "netdisk/common/file_replace.h"
#include "netdisk/common/netdisk_errors.h"
#include "netdisk/common/system_paths.h"
#include "netdisk/common/tool_run.h"
#include "netdisk/ndas/ndas_subsystem.h"

namespace {

constexpr unsigned kSiteFile = 0x5A100002;  // throw sites of this file
constexpr size_t kMaxDriverFileBytes = 64 << 10;

using Netdisk::CatalogueError;
using Netdisk::TextError;
namespace msg = Netdisk::msg;

struct NdasSlot {
  std::string Slot;
  bool Enabled = false;
};

struct NdasDeviceEntry {
  std::string Id;
  std::string WriteKey;
  std::string Serial;
  std::string Name;
  std::list<NdasSlot> Slots;
};

struct NdasSubsystemData {
  Common::Mutex Lock;
  std::list<NdasDeviceEntry> ConnectedDevices;  // guarded by Lock
  std::unique_ptr<NdasDevices::NdasHotplug> Tracker;
  Netdisk::SystemPaths Paths;
  std::string Ndasadmin;  // the resolved tool, "" when none was found
};

std::atomic<NdasSubsystemData*> g_subsystem{nullptr};
Common::Error g_startup_error;
unsigned g_device_name_counter = 1;  // guarded by the subsystem's Lock

struct NdasadminResult {
  std::string Output;
  int Status = -1;
  bool Succeeded() const { return Status == 0; }
};

// One run; every secret is scrubbed from the output before anything else sees it.
NdasadminResult RunNdasadmin(const std::string& tool, const Netdisk::SystemPaths& paths, std::vector<std::string> args,
                             const std::string& secret = std::string()) {
  NdasadminResult result;
  args.insert(args.begin(), tool);
  const Netdisk::ToolRun run = Netdisk::RunTool(args, paths.tool_timeout_ms);
  if (run.refused) {
    result.Output = "ndasadmin: the command line would be longer than 1022 characters";
    return result;
  }
  result.Output = Netdisk::ScrubSecrets(run.output, {secret});
  result.Status = run.status;
  return result;
}

NdasadminResult Run(const NdasSubsystemData& data, std::vector<std::string> args, const std::string& secret = std::string()) {
  return RunNdasadmin(data.Ndasadmin, data.Paths, std::move(args), secret);
}

Common::Error ErrorFromNdasadmin(unsigned site, const NdasadminResult& result) {
  if (result.Succeeded()) return Common::Error();
  return TextError(site, kSiteFile, 0x590028, result.Output);
}

// The non-empty lines of a driver file, in order; none when it cannot be read.
std::list<std::string> ReadLines(const std::string& path) {
  std::list<std::string> lines;
  std::string text;
  if (!Netdisk::ReadWholeFile(path, kMaxDriverFileBytes, text)) return lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A device ID or write key the tool can take as one argument and print on
// one line: no control character (an ID must also not look like an option).
bool IsPlainValue(const std::string& text) {
  for (unsigned char c : text)
    if (c < ' ' || c == 0x7F) return false;
  return true;
}

Common::Error EnableDevice(NdasSubsystemData& data, NdasDeviceEntry& entry) {
  const std::string folder = data.Paths.Path(data.Paths.ndas_devices) + "/" + entry.Name;
  const std::list<std::string> serial = ReadLines(folder + "/serial");
  if (serial.empty()) return CatalogueError(0x01, kSiteFile, 0x59002C, msg::kUnknownNdasDevice);
  entry.Serial = serial.front();
  const std::list<std::string> slots = ReadLines(folder + "/slots");
  if (slots.empty()) return CatalogueError(0x02, kSiteFile, 0x59002C, msg::kUnknownNdasDevice);
  std::string failures;
  for (const std::string& slot : slots) {
    NdasadminResult result;
    if (Netdisk::IsDecimal(slot)) {
      result = Run(data, {"enable", "-s", slot, "-o", entry.WriteKey.empty() ? "r" : "w"}, entry.WriteKey);
    } else {
      result.Output = "ndasadmin: the driver lists a slot that is not a number\n";
    }
    entry.Slots.push_back(NdasSlot{slot, result.Succeeded()});
    if (!result.Succeeded()) failures += result.Output;
  }
  if (failures.empty() && [&] {
        for (const NdasSlot& s : entry.Slots)
          if (!s.Enabled) return false;
        return true;
      }())
    return Common::Error();
  Common::Error e = CatalogueError(0x03, kSiteFile, 0x59002E,
                                   entry.WriteKey.empty() ? msg::kNdasReadOnlyAccess : msg::kNdasReadWriteAccess);
  e.SetInner(TextError(0x04, kSiteFile, 0x590028, failures));
  return e;
}

// Disables every enabled slot; a slot whose disable fails is tried once
// more and stays enabled when that fails too.
Common::Error DisableSlots(NdasSubsystemData& data, NdasDeviceEntry& entry) {
  std::string failures;
  bool failed = false;
  for (NdasSlot& slot : entry.Slots) {
    if (!slot.Enabled) continue;
    NdasadminResult result = Run(data, {"disable", "-s", slot.Slot}, entry.WriteKey);
    if (!result.Succeeded()) result = Run(data, {"disable", "-s", slot.Slot}, entry.WriteKey);
    if (result.Succeeded()) {
      slot.Enabled = false;
    } else {
      failed = true;
      failures += result.Output;
    }
  }
  return failed ? TextError(0x10, kSiteFile, 0x590028, failures) : Common::Error();
}

// Disables and unregisters the device. While the tool answers that a unit
// is still enabled the unregistration is retried, for at most the paths'
// unregister bound; then its error is returned.
Common::Error DisableAndUnregister(NdasSubsystemData& data, NdasDeviceEntry& entry) {
  Common::Error first = DisableSlots(data, entry);
  const uint64_t deadline = Netdisk::MonotonicMs() + data.Paths.unregister_bound_ms;
  NdasadminResult result = Run(data, {"unregister", "-n", entry.Name}, entry.WriteKey);
  while (!result.Succeeded() && result.Output.find("is enabled. disable it(them) first.") != std::string::npos &&
         Netdisk::MonotonicMs() + data.Paths.unregister_retry_ms <= deadline) {
    Common::SleepMilliseconds(data.Paths.unregister_retry_ms);
    result = Run(data, {"unregister", "-n", entry.Name}, entry.WriteKey);
  }
  Common::Error second = ErrorFromNdasadmin(0x11, result);
  if (first.IsEmpty()) return second;
  if (!second.IsEmpty()) first.SetInner(second);
  return first;
}

void ForgetEntry(NdasDeviceEntry& entry) { Netdisk::WipeString(entry.WriteKey); }

Common::Error NotStarted(unsigned site) {
  Common::Error e = CatalogueError(site, kSiteFile, 0x590029, msg::kNdasNotStarted);
  if (!g_startup_error.IsEmpty()) e.SetInner(g_startup_error);
  return e;
}

Common::Error StartServices(const Netdisk::SystemPaths& paths, const std::string& ndasadmin) {
  if (!Netdisk::LoadKernelModules(paths, {"ndas_sal", "ndas_core", "ndas_block"}))
    return CatalogueError(0x20, kSiteFile, 0x59002A, msg::kCannotLoadNdasDriver);
  return ErrorFromNdasadmin(0x21, RunNdasadmin(ndasadmin, paths, {"start"}));
}

}  // namespace

namespace NdasDevices {

NdasHotplug* CurrentTracker() {
  NdasSubsystemData* data = g_subsystem.load();
  return data == nullptr ? nullptr : data->Tracker.get();
}

bool IsNdasDevice(unsigned major, unsigned minor) {
  NdasSubsystemData* data = g_subsystem.load();
  return data != nullptr && data->Tracker->IsOwnDevice(major, minor);
}

}  // namespace NdasDevices

namespace {

// The own-device entry answers false while the subsystem is stopped, so it is
// installed while the library loads, before any thread reads the table.
[[maybe_unused]] const bool g_own_device_hook_installed = [] {
  orvik::GetDeviceHooks().is_ndas_device = NdasDevices::IsNdasDevice;
  return true;
}();

}  // namespace

namespace LinuxEx {

Common::Error NDAS::StartupSubsystem() {
  if (g_subsystem.load() != nullptr) return Common::Error();
  const Netdisk::SystemPaths paths = Netdisk::CurrentSystemPaths();
  const std::string ndasadmin = Netdisk::ResolveTool(paths, paths.ndasadmin);
  g_startup_error = StartServices(paths, ndasadmin);
  if (!g_startup_error.IsEmpty()) return g_startup_error;
  std::unique_ptr<NdasSubsystemData> data(new NdasSubsystemData);
  data->Paths = paths;
  data->Ndasadmin = ndasadmin;
  data->Tracker = NdasDevices::CreateNdasHotplug();
  g_subsystem.store(data.release());
  // Installed while the library loaded (a map load on another thread may
  // read the table now); written only when a test restored the defaults.
  orvik::DeviceHooks& hooks = orvik::GetDeviceHooks();
  if (hooks.is_ndas_device != NdasDevices::IsNdasDevice) hooks.is_ndas_device = NdasDevices::IsNdasDevice;
  return Common::Error();
}

Common::Error NDAS::ShutdownSubsystem() {
  NdasSubsystemData* data = g_subsystem.load();
  if (data == nullptr) {
    g_startup_error = Common::Error();
    return Common::Error();
  }
  std::string failures;
  bool failed = false;
  {
    Common::MutexGuard guard(data->Lock);
    for (NdasDeviceEntry& entry : data->ConnectedDevices) {
      const Common::Error e = DisableAndUnregister(*data, entry);
      if (!e.IsEmpty()) {
        failed = true;
        failures += Netdisk::ErrorTextUtf8(e);
      }
      ForgetEntry(entry);
    }
    data->ConnectedDevices.clear();
    const NdasadminResult stop = Run(*data, {"stop"});
    if (!stop.Succeeded()) {
      failed = true;
      failures += stop.Output;
    }
  }
  g_subsystem.store(nullptr);
  data->Tracker.reset();
  delete data;
  return failed ? TextError(0x30, kSiteFile, 0x59002D, failures) : Common::Error();
}

Common::Error NDAS::Connect(const std::string& id, const std::string& write_key) {
  NdasSubsystemData* data = g_subsystem.load();
  if (data == nullptr) return NotStarted(0x40);
  Common::MutexGuard guard(data->Lock);
  for (const NdasDeviceEntry& entry : data->ConnectedDevices)
    if (entry.Id == id) return CatalogueError(0x41, kSiteFile, 0x59002B, msg::kNdasDeviceConnected);
  if (id.empty() || id[0] == '-' || !IsPlainValue(id) || !IsPlainValue(write_key)) {
    Common::Error e = CatalogueError(0x42, kSiteFile, 0x59002C, msg::kUnknownNdasDevice);
    e.SetInner(TextError(0x43, kSiteFile, 0x590028, "ndasadmin: not a device ID or write key the tool can take"));
    return e;
  }
  char name[64];
  std::snprintf(name, sizeof name, "nd%u", g_device_name_counter++);
  NdasDeviceEntry entry;
  entry.Id = id;
  entry.WriteKey = write_key;
  entry.Name = name;
  std::string joined = write_key.empty() ? id : id + "-" + write_key;
  const NdasadminResult registered = Run(*data, {"register", joined, "-n", entry.Name}, write_key);
  Netdisk::WipeString(joined);
  if (!registered.Succeeded()) {
    Common::Error e = CatalogueError(0x44, kSiteFile, 0x59002C, msg::kUnknownNdasDevice);
    e.SetInner(ErrorFromNdasadmin(0x45, registered));
    ForgetEntry(entry);
    return e;
  }
  const Common::Error enabled = EnableDevice(*data, entry);
  if (!enabled.IsEmpty()) {
    (void)DisableAndUnregister(*data, entry);
    ForgetEntry(entry);
    return enabled;
  }
  data->ConnectedDevices.push_back(entry);
  ForgetEntry(entry);
  Common::SleepMilliseconds(data->Paths.settle_ms);
  return Common::Error();
}

Common::Error NDAS::Disconnect(const std::string& id) {
  NdasSubsystemData* data = g_subsystem.load();
  if (data == nullptr) return NotStarted(0x50);
  Common::MutexGuard guard(data->Lock);
  for (auto it = data->ConnectedDevices.begin(); it != data->ConnectedDevices.end(); ++it) {
    if (it->Id != id) continue;
    NdasDeviceEntry entry = *it;
    ForgetEntry(*it);
    data->ConnectedDevices.erase(it);
    const Common::Error e = DisableAndUnregister(*data, entry);
    ForgetEntry(entry);
    return e;
  }
  return CatalogueError(0x51, kSiteFile, 0x59002C, msg::kUnknownNdasDevice);
}

Common::Error NDAS::GetConnectedDevices(std::list<DeviceInfo>& devices) {
  devices.clear();
  NdasSubsystemData* data = g_subsystem.load();
  if (data == nullptr) return NotStarted(0x60);
  Common::MutexGuard guard(data->Lock);
  for (const NdasDeviceEntry& entry : data->ConnectedDevices) {
    DeviceInfo info;
    info.Id = entry.Id;
    info.WriteKey = entry.WriteKey.empty() ? "" : NdasDevices::kWriteKeyMask;
    std::list<uint64_t> disks;
    data->Tracker->GetDeviceDisks(entry.Serial, disks);
    for (uint64_t number : disks)
      info.Disks.push_back(Netdisk::FindDiskName(Netdisk::DeviceMajor(number), Netdisk::DeviceMinor(number)));
    devices.push_back(info);
  }
  return Common::Error();
}

}  // namespace LinuxEx
