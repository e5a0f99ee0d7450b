// LinuxEx::ISCSI: start-up, portals, targets and their disks through iscsiadm, and IsIscsiDevice.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <list>
#include <memory>

#include <orvik/iscsi.h>
#include <orvik/mutex.h>

#include "devices/volid/device_hooks.h"
#include "foundation/common/thread.h"
#include "netdisk/common/device_numbers.h"
#include "netdisk/common/netdisk_errors.h"
#include "netdisk/common/tool_run.h"
#include "netdisk/iscsi/iscsi_auth_database.h"
#include "netdisk/iscsi/iscsi_node_record.h"
#include "netdisk/iscsi/iscsi_subsystem.h"

namespace {

constexpr unsigned kSiteFile = 0x5A100001;  // throw sites of this file

using Netdisk::CatalogueError;
using Netdisk::TextError;
namespace msg = Netdisk::msg;

struct IscsiTargetEntry {
  std::string Name;
  bool LoggedIn = false;
};

struct IscsiHostEntry {
  std::string Address;
  int Port = 3260;
  std::list<IscsiTargetEntry> Targets;
};

struct IscsiSubsystemData {
  Common::Mutex Lock;
  std::list<IscsiHostEntry> Hosts;  // guarded by Lock
  std::unique_ptr<IscsiDevices::IscsiHotplug> Tracker;
  Netdisk::SystemPaths Paths;
  std::string Iscsiadm;  // the resolved tool, "" when none was found
};

std::atomic<IscsiSubsystemData*> g_subsystem{nullptr};
Common::Error g_startup_error;

struct IscsiadmResult {
  std::string Output;
  bool Succeeded = false;
  bool AuthenticationFailed = false;
};

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::string PortalText(const std::string& address, int port) { return address + ":" + std::to_string(port); }

IscsiadmResult RunIscsiadm(const IscsiSubsystemData& data, std::vector<std::string> args) {
  IscsiadmResult result;
  args.insert(args.begin(), data.Iscsiadm);
  const Netdisk::ToolRun run = Netdisk::RunTool(args, data.Paths.tool_timeout_ms);
  if (run.refused) {
    result.Output = "iscsiadm: the command line would be longer than 1022 characters";
    return result;
  }
  result.Output = run.output;
  if (run.status == 0) {
    result.Succeeded = !Contains(result.Output, "Logout session then rerun command to remove record");
  } else {
    // The first two are older tools' words; today's iscsiadm reports error 24.
    result.AuthenticationFailed = Contains(result.Output, "Login failed to authenticate with target") ||
                                  Contains(result.Output, "(19 - encountered non-retryable iSCSI login failure)") ||
                                  Contains(result.Output, "(24 - iSCSI login failed due to authorization failure)");
  }
  return result;
}

Common::Error ErrorFromIscsiadm(unsigned site, const IscsiadmResult& result,
                                const LinuxEx::ISCSI::Credentials* credentials = nullptr) {
  if (result.Succeeded) return Common::Error();
  std::vector<std::string> secrets;
  if (credentials != nullptr) secrets.push_back(credentials->Password);
  return TextError(site, kSiteFile, result.AuthenticationFailed ? 0x590019 : 0x590014,
                   Netdisk::ScrubSecrets(result.Output, secrets));
}

std::vector<std::string> NodeArgs(const std::string& portal, const std::string& target) {
  return {"-m", "node", "-p", portal, "-T", target};
}

std::vector<std::string> UpdateArgs(const std::string& portal, const std::string& target, const char* name,
                                    const std::string& value) {
  std::vector<std::string> args = NodeArgs(portal, target);
  for (const char* a : {"-o", "update", "-n", name, "-v"}) args.emplace_back(a);
  args.push_back(value);
  return args;
}

// The authentication of the target's node record: CHAP with the user name
// and password, or none (no user name, no password). The discovery made the
// record: it is rewritten once, so a login costs one tool run beside the
// login itself. Only when the record is not where the tool keeps it the
// tool's update runs set the method and user name (the password still goes
// into the record they made, never into an argument vector: others may read
// a process's arguments).
Common::Error SetNodeAuth(IscsiSubsystemData& data, const IscsiHostEntry& host, const std::string& target,
                          const LinuxEx::ISCSI::Credentials& credentials) {
  const std::string portal = PortalText(host.Address, host.Port);
  const bool chap = !credentials.UserName.empty() && !credentials.Password.empty();
  std::string record;
  const auto find_record = [&] {
    return IscsiNodes::FindNodeRecord(data.Paths, host.Address, static_cast<unsigned>(host.Port), target, record);
  };
  if (!find_record()) {
    IscsiadmResult result =
        RunIscsiadm(data, UpdateArgs(portal, target, "node.session.auth.authmethod", chap ? "CHAP" : "None"));
    if (!result.Succeeded) return ErrorFromIscsiadm(0x01, result, &credentials);
    result = RunIscsiadm(data, UpdateArgs(portal, target, "node.session.auth.username", chap ? credentials.UserName : ""));
    if (!result.Succeeded) return ErrorFromIscsiadm(0x02, result, &credentials);
    if (!chap) return ErrorFromIscsiadm(0x03, RunIscsiadm(data, UpdateArgs(portal, target, "node.session.auth.password", "")));
    if (!find_record())
      return TextError(0x04, kSiteFile, 0x590014, "iscsiadm: no node record of the target to hold its password");
    if (!IscsiNodes::SetNodeValues(record, {{"node.session.auth.password", credentials.Password}}))
      return TextError(0x05, kSiteFile, 0x590014, "iscsiadm: the node record of the target cannot be rewritten");
    return Common::Error();
  }
  std::vector<IscsiNodes::NodeValue> values = {{"node.session.auth.authmethod", std::string(chap ? "CHAP" : "None")},
                                               {"node.session.auth.username", std::nullopt},
                                               {"node.session.auth.password", std::nullopt}};
  if (chap) {
    values[1].value = credentials.UserName;
    values[2].value = credentials.Password;
  }
  if (!IscsiNodes::SetNodeValues(record, values))
    return TextError(0x06, kSiteFile, 0x590014, "iscsiadm: the node record of the target cannot be rewritten");
  return Common::Error();
}

// Runs the discovery of the entry's portal and adds the targets it names
// that the entry does not hold yet; with add_host the entry joins Hosts.
Common::Error DiscoverTargets(IscsiSubsystemData& data, IscsiHostEntry& entry, bool add_host,
                              const LinuxEx::ISCSI::Credentials* credentials) {
  std::vector<std::string> args = {"-m", "discovery", "-p", PortalText(entry.Address, entry.Port), "-t", "st"};
  const IscsiadmResult result = RunIscsiadm(data, args);
  if (!result.Succeeded) return ErrorFromIscsiadm(0x10, result, credentials);
  size_t start = 0;
  while (start < result.Output.size()) {
    size_t end = result.Output.find('\n', start);
    if (end == std::string::npos) end = result.Output.size();
    const std::string line = Netdisk::TrimBlanks(result.Output.substr(start, end - start));
    start = end + 1;
    // "ADDRESS:PORT,TPGT NAME": the portal field holds no blank, so the name
    // is everything after the first one (blanks inside it included).
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const std::string name = Netdisk::TrimBlanks(line.substr(blank + 1));
    if (name.empty()) continue;
    bool known = false;
    for (const IscsiTargetEntry& t : entry.Targets) known = known || t.Name == name;
    if (!known) entry.Targets.push_back(IscsiTargetEntry{name, false});
  }
  if (add_host) data.Hosts.push_back(entry);
  return Common::Error();
}

Common::Error NotStarted(unsigned site) {
  Common::Error e = CatalogueError(site, kSiteFile, 0x590015, msg::kIscsiNotStarted);
  if (!g_startup_error.IsEmpty()) e.SetInner(g_startup_error);
  return e;
}

IscsiHostEntry* FindHost(IscsiSubsystemData& data, const LinuxEx::ISCSI::HostAddressInfo& host) {
  for (IscsiHostEntry& h : data.Hosts)
    if (h.Address == host.Address && h.Port == host.Port) return &h;
  return nullptr;
}

IscsiTargetEntry* FindTarget(IscsiHostEntry& host, const std::string& name) {
  for (IscsiTargetEntry& t : host.Targets)
    if (t.Name == name) return &t;
  return nullptr;
}

// Whether the process named by the daemon's pid file is the daemon itself
// (a stale pid file may name any other live process).
bool IsIscsidProcess(const Netdisk::SystemPaths& paths, long pid) {
  const std::string folder = paths.Path(paths.proc) + "/" + std::to_string(pid);
  if (Netdisk::ReadFirstLine(folder + "/comm") == "iscsid") return true;
  char target[PATH_MAX];
  const ssize_t n = readlink((folder + "/exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  std::string exe(target, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.resize(exe.size() - deleted.size());
  const size_t slash = exe.rfind('/');
  return exe.substr(slash == std::string::npos ? 0 : slash + 1) == "iscsid";
}

bool IsIscsidRunning(const Netdisk::SystemPaths& paths) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) Common::SleepMilliseconds(paths.daemon_retry_ms);
    const std::string text = Netdisk::ReadFirstLine(paths.Path(paths.iscsid_pid_file));
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || errno != 0 || pid <= 0 || pid > INT_MAX) continue;
    if (kill(static_cast<pid_t>(pid), 0) != 0) continue;
    if (IsIscsidProcess(paths, pid)) return true;
  }
  return false;
}

Common::Error StartServices(const Netdisk::SystemPaths& paths) {
  if (!Netdisk::LoadKernelModules(paths, {"scsi_transport_iscsi", "iscsi_tcp"}))
    return CatalogueError(0x20, kSiteFile, 0x590016, msg::kCannotLoadIscsiDriver);
  if (!IsIscsidRunning(paths)) {
    const std::string iscsid = Netdisk::ResolveTool(paths, paths.iscsid);
    if (!iscsid.empty()) (void)Netdisk::RunTool({iscsid}, paths.tool_timeout_ms);
    if (!IsIscsidRunning(paths)) return CatalogueError(0x21, kSiteFile, 0x590017, msg::kCannotStartIscsiService);
  }
  return Common::Error();
}

bool IsHostNameOrIpv4(const std::string& address) {
  if (address.empty() || address.size() > 253) return false;
  size_t start = 0;
  while (start <= address.size()) {
    size_t end = address.find('.', start);
    if (end == std::string::npos) end = address.size();
    const size_t length = end - start;
    if (length == 0 || length > 63 || address[start] == '-' || address[end - 1] == '-') return false;
    for (size_t i = start; i < end; ++i) {
      const char c = address[i];
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

namespace IscsiDevices {

IscsiHotplug* CurrentTracker() {
  IscsiSubsystemData* data = g_subsystem.load();
  return data == nullptr ? nullptr : data->Tracker.get();
}

bool IsValidPortal(const std::string& address, int port) {
  if (port < 1 || port > 65535) return false;
  std::string literal = address;
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
  unsigned char buffer[16];
  if (literal.find(':') != std::string::npos) return inet_pton(AF_INET6, literal.c_str(), buffer) == 1;
  return literal == address && IsHostNameOrIpv4(address);
}

bool IsIscsiDevice(unsigned major, unsigned minor) {
  IscsiSubsystemData* data = g_subsystem.load();
  return data != nullptr && data->Tracker->IsOwnDevice(major, minor);
}

}  // namespace IscsiDevices

namespace {

// The own-device entry answers false while the subsystem is stopped, so it is
// installed while the library loads, before any thread reads the table.
[[maybe_unused]] const bool g_own_device_hook_installed = [] {
  orvik::GetDeviceHooks().is_iscsi_device = IscsiDevices::IsIscsiDevice;
  return true;
}();

}  // namespace

namespace LinuxEx {

Common::Error ISCSI::StartupSubsystem() {
  if (g_subsystem.load() != nullptr) return Common::Error();
  const Netdisk::SystemPaths paths = Netdisk::CurrentSystemPaths();
  g_startup_error = StartServices(paths);
  if (!g_startup_error.IsEmpty()) return g_startup_error;
  std::unique_ptr<IscsiSubsystemData> data(new IscsiSubsystemData);
  data->Paths = paths;
  data->Iscsiadm = Netdisk::ResolveTool(paths, paths.iscsiadm);
  data->Tracker = IscsiDevices::CreateIscsiHotplug(paths);
  g_subsystem.store(data.release());
  // Installed while the library loaded (a map load on another thread may
  // read the table now); written only when a test restored the defaults.
  orvik::DeviceHooks& hooks = orvik::GetDeviceHooks();
  if (hooks.is_iscsi_device != IscsiDevices::IsIscsiDevice) hooks.is_iscsi_device = IscsiDevices::IsIscsiDevice;
  return Common::Error();
}

Common::Error ISCSI::ShutdownSubsystem() {
  IscsiSubsystemData* data = g_subsystem.load();
  if (data == nullptr) {
    g_startup_error = Common::Error();
    return Common::Error();
  }
  std::string failures;
  {
    Common::MutexGuard guard(data->Lock);
    while (!data->Hosts.empty()) {
      const IscsiHostEntry host = data->Hosts.front();
      data->Hosts.pop_front();
      const IscsiadmResult result = RunIscsiadm(*data, {"-m", "node", "-p", PortalText(host.Address, host.Port), "-U", "all"});
      if (!result.Succeeded) failures += result.Output;
    }
  }
  g_subsystem.store(nullptr);
  data->Tracker.reset();
  delete data;
  if (!failures.empty()) return TextError(0x30, kSiteFile, 0x59001A, failures);
  return Common::Error();
}

Common::Error ISCSI::LoginHost(const HostAddressInfo& host, const Credentials& credentials,
                               const std::string& initiator_name) {
  IscsiSubsystemData* data = g_subsystem.load();
  if (data == nullptr) return NotStarted(0x40);
  Common::MutexGuard guard(data->Lock);
  if (FindHost(*data, host) != nullptr) return CatalogueError(0x41, kSiteFile, 0x59001E, msg::kIscsiHostConnected);
  if (!IscsiDevices::IsValidPortal(host.Address, host.Port))
    return TextError(0x42, kSiteFile, 0x590014, "iscsiadm: not a valid portal address and port");
  IscsiAuthDatabase database(data->Paths);
  if (!database.UpdateHostSection(host, credentials, initiator_name))
    return CatalogueError(0x43, kSiteFile, 0x590018, msg::kCannotSyncIscsiAuth);
  IscsiHostEntry entry;
  entry.Address = host.Address;
  entry.Port = host.Port;
  return DiscoverTargets(*data, entry, true, &credentials);
}

Common::Error ISCSI::RescanHost(const HostAddressInfo& host) {
  IscsiSubsystemData* data = g_subsystem.load();
  if (data == nullptr) return NotStarted(0x50);
  Common::MutexGuard guard(data->Lock);
  IscsiHostEntry* entry = FindHost(*data, host);
  if (entry == nullptr) return CatalogueError(0x51, kSiteFile, 0x59001B, msg::kUnknownIscsiHost);
  return DiscoverTargets(*data, *entry, false, nullptr);
}

Common::Error ISCSI::LogoutHost(const HostAddressInfo& host) {
  IscsiSubsystemData* data = g_subsystem.load();
  if (data == nullptr) return NotStarted(0x60);
  Common::MutexGuard guard(data->Lock);
  for (auto it = data->Hosts.begin(); it != data->Hosts.end(); ++it) {
    if (it->Address != host.Address || it->Port != host.Port) continue;
    data->Hosts.erase(it);
    return ErrorFromIscsiadm(0x61, RunIscsiadm(*data, {"-m", "node", "-p", PortalText(host.Address, host.Port), "-U", "all"}));
  }
  return CatalogueError(0x62, kSiteFile, 0x59001B, msg::kUnknownIscsiHost);
}

Common::Error ISCSI::LoginTarget(const HostAddressInfo& host, const Credentials& credentials, const std::string& target) {
  IscsiSubsystemData* data = g_subsystem.load();
  if (data == nullptr) return NotStarted(0x70);
  Common::Error error;
  {
    Common::MutexGuard guard(data->Lock);
    IscsiHostEntry* entry = FindHost(*data, host);
    if (entry == nullptr) return CatalogueError(0x71, kSiteFile, 0x59001B, msg::kUnknownIscsiHost);
    IscsiTargetEntry* t = FindTarget(*entry, target);
    if (t == nullptr) return CatalogueError(0x72, kSiteFile, 0x59001B, msg::kUnknownIscsiTarget);
    if (t->LoggedIn) return CatalogueError(0x73, kSiteFile, 0x59001D, msg::kIscsiTargetConnected);
    error = SetNodeAuth(*data, *entry, target, credentials);
    if (!error.IsEmpty()) return error;
    std::vector<std::string> args = NodeArgs(PortalText(entry->Address, entry->Port), target);
    args.emplace_back("-l");
    const IscsiadmResult result = RunIscsiadm(*data, args);
    t->LoggedIn = result.Succeeded;
    error = ErrorFromIscsiadm(0x74, result, &credentials);
  }
  if (error.IsEmpty()) Common::SleepMilliseconds(data->Paths.settle_ms);
  return error;
}

Common::Error ISCSI::LogoutTarget(const HostAddressInfo& host, const std::string& target) {
  IscsiSubsystemData* data = g_subsystem.load();
  if (data == nullptr) return NotStarted(0x80);
  Common::MutexGuard guard(data->Lock);
  IscsiHostEntry* entry = FindHost(*data, host);
  if (entry == nullptr) return CatalogueError(0x81, kSiteFile, 0x59001B, msg::kUnknownIscsiHost);
  IscsiTargetEntry* t = FindTarget(*entry, target);
  if (t == nullptr) return CatalogueError(0x82, kSiteFile, 0x59001B, msg::kUnknownIscsiTarget);
  if (!t->LoggedIn) return Common::Error();
  std::vector<std::string> args = NodeArgs(PortalText(entry->Address, entry->Port), target);
  args.emplace_back("-u");
  const IscsiadmResult result = RunIscsiadm(*data, args);
  if (result.Succeeded) t->LoggedIn = false;
  return ErrorFromIscsiadm(0x83, result);
}

Common::Error ISCSI::GetLinkedHostsInfo(std::list<HostInfo>& hosts) {
  hosts.clear();
  IscsiSubsystemData* data = g_subsystem.load();
  if (data == nullptr) return NotStarted(0x90);
  Common::MutexGuard guard(data->Lock);
  for (const IscsiHostEntry& entry : data->Hosts) {
    HostInfo info;
    info.Address = entry.Address;
    info.Port = entry.Port;
    for (const IscsiTargetEntry& t : entry.Targets) {
      TargetInfo target;
      target.Name = t.Name;
      target.Connected = t.LoggedIn;
      if (t.LoggedIn) {
        std::list<IscsiDevices::TargetDevice> devices;
        std::list<IscsiDevices::TargetDisk> disks;
        data->Tracker->GetTargetDevices(entry.Address, static_cast<unsigned>(entry.Port), t.Name, devices, disks);
        for (const auto& d : devices) target.Devices.push_back(d.DevicePath);
        for (const auto& d : disks)
          target.Disks.push_back(TargetDiskInfo{d.DevicePath, Netdisk::FindDiskName(d.Major, d.Minor)});
      }
      info.Targets.push_back(target);
    }
    hosts.push_back(info);
  }
  return Common::Error();
}

Common::Error ISCSI::GetDefaultInitiatorName(std::string& name) {
  name.clear();
  IscsiSubsystemData* data = g_subsystem.load();
  if (data == nullptr) return NotStarted(0xA0);
  Common::MutexGuard guard(data->Lock);
  IscsiAuthDatabase database(data->Paths);
  if (!database.ReadDefaultInitiatorName(name)) return CatalogueError(0xA1, kSiteFile, 0x590018, msg::kCannotSyncIscsiAuth);
  return Common::Error();
}

Common::Error ISCSI::SetDefaultInitiatorName(const std::string& name) {
  IscsiSubsystemData* data = g_subsystem.load();
  if (data == nullptr) return NotStarted(0xB0);
  Common::MutexGuard guard(data->Lock);
  IscsiAuthDatabase database(data->Paths);
  if (!database.WriteDefaultInitiatorName(name)) return CatalogueError(0xB1, kSiteFile, 0x590018, msg::kCannotSyncIscsiAuth);
  return Common::Error();
}

}  // namespace LinuxEx
