// orvik netdisk: iSCSI and NDAS operations read from standard input, one a line, in one process.
#include "arguments.h"
#include "command.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <orvik/iscsi.h>
#include <orvik/messages.h>
#include <orvik/ndas.h>
#include <orvik/netdisk.h>
#include <orvik/startup.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace orvik_cli {

namespace {

constexpr const char* kSummary =
    "netdisk [--system-root DIR]  run iSCSI and NDAS operations read from standard input, one a line";
constexpr const char* kUsage =
    "netdisk [--system-root DIR]  run iSCSI and NDAS operations read from standard input, one a line:\n"
    "    iscsi start|stop|list|initiator-name [N]; iscsi login-host A P [--user U --password-file F] [--initiator N];\n"
    "    iscsi rescan|logout-host A P; iscsi login A P T [--user U --password-file F]; iscsi logout A P T;\n"
    "    ndas start|stop|list; ndas connect ID [--key-file F]; ndas disconnect ID; wait MS; own-of DEVICE";
constexpr size_t kMaxLine = 8192;

// Splits a line into words at blanks; double quotes group a word (and are dropped).
bool SplitWords(const std::string& line, std::vector<std::string>& words) {
  words.clear();
  std::string word;
  bool in_word = false, quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return !quoted;
}

std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string ErrorLine(const Common::Error& error) {
  Common::Error e = error;
  char code[32];
  std::snprintf(code, sizeof code, "error 0x%x", static_cast<unsigned>(e.GetCode()));
  std::string out = code;
  for (int depth = 0; e.GetCode() != 0 && depth < 8; ++depth) {
    Common::Utf16String text;
    e.GetText(text);
    out += depth == 0 ? " " : " <- ";
    out += OneLine(orvik::Utf16ToUtf8(text.data(), text.size()));
    if (depth > 0) {
      std::snprintf(code, sizeof code, " (0x%x)", static_cast<unsigned>(e.GetCode()));
      out += code;
    }
    e = e.Inner();
  }
  return out;
}

// The next line of `in` without its "\n" (the last one may lack it), as
// std::getline reads it; false at the end of the input. Standard input is read
// through stdio rather than std::cin, whose set-up every run of the driver
// would pay at its start.
bool ReadLine(std::FILE* in, std::string& line) {
  char* buffer = nullptr;
  size_t capacity = 0;
  const ssize_t length = getline(&buffer, &capacity, in);
  if (length >= 0) {
    const bool newline = length > 0 && buffer[length - 1] == '\n';
    line.assign(buffer, static_cast<size_t>(length) - (newline ? 1 : 0));
  }
  std::free(buffer);
  return length >= 0;
}

// The first line of a secret file (a password or a key), without its line end.
bool ReadSecretFile(const std::string& path, std::string& secret) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::getline(in, secret);
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return !in.bad();
}

// The device maps of the real system, loaded on a thread of their own from the
// session's start: reading the input and starting the subsystems run beside
// the load; the lines that name disks by the maps, and the shut-downs (the
// load may ask a subsystem whether it owns a device), wait for it. Used by
// the session's one thread only.
class BackgroundMaps {
 public:
  BackgroundMaps() = default;
  BackgroundMaps(const BackgroundMaps&) = delete;
  BackgroundMaps& operator=(const BackgroundMaps&) = delete;
  ~BackgroundMaps() {
    Wait();
    if (loaded_) orvik::UnInitInternals();
  }

  void Start() {
    loader_ = std::thread([this] {
      // The load yields to the session's own work (a start-up, a login and
      // their tool runs) and fills the waits between them: this thread and
      // what it starts (the tools it runs, the threads that follow the
      // kernel's events) run as nice as a thread can be (still fairly
      // scheduled: a busy machine slows the load, never starves it). Not
      // being able to is no reason to stop.
      const id_t self = static_cast<id_t>(syscall(SYS_gettid));
      errno = 0;
      const int nice = getpriority(PRIO_PROCESS, self);
      if (errno == 0 && nice < kLoaderNiceness) setpriority(PRIO_PROCESS, self, kLoaderNiceness);
      orvik::ecodes code = orvik::NoError;
      loaded_ = orvik::InitInternals(code);
    });
  }

  // Waits for the load once; says so on standard error when it failed.
  void Wait() {
    if (!loader_.joinable()) return;
    loader_.join();
    if (!loaded_) std::fprintf(stderr, "orvik: netdisk: the device maps could not be loaded: disks stay unnamed\n");
  }

 private:
  static constexpr int kLoaderNiceness = 19;
  std::thread loader_;
  bool loaded_ = false;  // written by loader_ before it ends, read after the join
};

// One session: the operations of standard input.
class NetdiskSession {
 public:
  // Loads the device maps in the background; without it disks stay unnamed.
  void LoadMaps() { maps_.Start(); }

  // Runs one line; false when it failed (its "error" line is printed).
  bool RunLine(const std::string& line) {
    std::vector<std::string> words;
    if (line.size() > kMaxLine) return UsageError("a line is longer than 8192 characters");
    if (!SplitWords(line, words)) return UsageError("a double quote is not closed");
    if (words.empty()) return true;
    if (words[0] == "iscsi" && words.size() >= 2) return Iscsi(words);
    if (words[0] == "ndas" && words.size() >= 2) return Ndas(words);
    if (words[0] == "wait" && words.size() == 2) {
      uint64_t ms = 0;
      if (!Number(words[1], 86400000, ms)) return UsageError("wait MS");
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return Ok();
    }
    if (words[0] == "own-of" && words.size() == 2) return OwnOf(words[1]);
    return UsageError("unknown operation " + words[0]);
  }

  // Stops what the session left started; false when a shut-down failed.
  bool Finish() {
    maps_.Wait();  // the load may still ask the subsystems
    bool ok = true;
    if (iscsi_started_) ok = Report(LinuxEx::ISCSI::ShutdownSubsystem(), false) && ok;
    if (ndas_started_) ok = Report(LinuxEx::NDAS::ShutdownSubsystem(), false) && ok;
    return ok;
  }

 private:
  static bool Number(const std::string& text, uint64_t limit, uint64_t& value) {
    if (text.empty() || text.size() > 10) return false;
    value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= limit;
  }

  bool Ok() {
    std::printf("ok\n");
    return true;
  }
  bool UsageError(const std::string& what) {
    std::printf("error usage %s\n", OneLine(what).c_str());
    return false;
  }
  bool Report(const Common::Error& e, bool print_ok = true) {
    if (e.IsEmpty()) return print_ok ? Ok() : true;
    std::printf("%s\n", ErrorLine(e).c_str());
    return false;
  }

  // A portal from words[first] and words[first + 1].
  bool Portal(const std::vector<std::string>& words, size_t first, LinuxEx::ISCSI::HostAddressInfo& host) {
    uint64_t port = 0;
    if (words.size() < first + 2 || !Number(words[first + 1], 65535, port)) return false;
    host.Address = words[first];
    host.Port = static_cast<int>(port);
    return true;
  }

  // --user U --password-file F [--initiator N] after the fixed words.
  bool Options(const std::vector<std::string>& words, size_t first, bool initiator_allowed,
               LinuxEx::ISCSI::Credentials& credentials, std::string& initiator) {
    std::string password_file;
    for (size_t i = first; i < words.size(); i += 2) {
      if (i + 1 >= words.size()) return false;
      if (words[i] == "--user") credentials.UserName = words[i + 1];
      else if (words[i] == "--password-file") password_file = words[i + 1];
      else if (words[i] == "--initiator" && initiator_allowed) initiator = words[i + 1];
      else return false;
    }
    if (credentials.UserName.empty() != password_file.empty()) return false;
    return password_file.empty() || ReadSecretFile(password_file, credentials.Password);
  }

  bool Iscsi(const std::vector<std::string>& words) {
    const std::string& op = words[1];
    LinuxEx::ISCSI::HostAddressInfo host;
    LinuxEx::ISCSI::Credentials credentials;
    std::string initiator;
    if (op == "start" && words.size() == 2) {
      // Runs beside the map load: the device record's own-device entries
      // were installed while the library loaded, and answer through the
      // subsystem's published state.
      const Common::Error e = LinuxEx::ISCSI::StartupSubsystem();
      iscsi_started_ = iscsi_started_ || e.IsEmpty();
      return Report(e);
    }
    if (op == "stop" && words.size() == 2) {
      iscsi_started_ = false;
      maps_.Wait();  // the load may still ask the subsystem it frees
      return Report(LinuxEx::ISCSI::ShutdownSubsystem());
    }
    if (op == "login-host") {
      if (!Portal(words, 2, host) || !Options(words, 4, true, credentials, initiator))
        return UsageError("iscsi login-host A P [--user U --password-file F] [--initiator N]");
      return Report(LinuxEx::ISCSI::LoginHost(host, credentials, initiator));
    }
    if ((op == "rescan" || op == "logout-host")) {
      if (words.size() != 4 || !Portal(words, 2, host)) return UsageError("iscsi " + op + " A P");
      return Report(op == "rescan" ? LinuxEx::ISCSI::RescanHost(host) : LinuxEx::ISCSI::LogoutHost(host));
    }
    if (op == "login") {
      if (words.size() < 5 || !Portal(words, 2, host) || !Options(words, 5, false, credentials, initiator))
        return UsageError("iscsi login A P T [--user U --password-file F]");
      return Report(LinuxEx::ISCSI::LoginTarget(host, credentials, words[4]));
    }
    if (op == "logout") {
      if (words.size() != 5 || !Portal(words, 2, host)) return UsageError("iscsi logout A P T");
      return Report(LinuxEx::ISCSI::LogoutTarget(host, words[4]));
    }
    if (op == "list" && words.size() == 2) {
      maps_.Wait();
      std::list<LinuxEx::ISCSI::HostInfo> hosts;
      const Common::Error e = LinuxEx::ISCSI::GetLinkedHostsInfo(hosts);
      for (const auto& h : hosts) {
        std::printf("host %s:%d\n", h.Address.c_str(), h.Port);
        for (const auto& t : h.Targets) {
          std::printf("target %s %s\n", t.Name.c_str(), t.Connected ? "connected" : "idle");
          for (const auto& d : t.Disks) std::printf("disk %s %s\n", d.DevicePath.c_str(), d.DiskName.c_str());
        }
      }
      return Report(e);
    }
    if (op == "initiator-name" && words.size() <= 3) {
      if (words.size() == 3) return Report(LinuxEx::ISCSI::SetDefaultInitiatorName(words[2]));
      std::string name;
      const Common::Error e = LinuxEx::ISCSI::GetDefaultInitiatorName(name);
      if (e.IsEmpty()) std::printf("initiator %s\n", name.c_str());
      return Report(e);
    }
    return UsageError("unknown iscsi operation " + op);
  }

  bool Ndas(const std::vector<std::string>& words) {
    const std::string& op = words[1];
    if (op == "start" && words.size() == 2) {
      // Runs beside the map load: the device record's own-device entries
      // were installed while the library loaded, and answer through the
      // subsystem's published state.
      const Common::Error e = LinuxEx::NDAS::StartupSubsystem();
      ndas_started_ = ndas_started_ || e.IsEmpty();
      return Report(e);
    }
    if (op == "stop" && words.size() == 2) {
      ndas_started_ = false;
      maps_.Wait();  // the load may still ask the subsystem it frees
      return Report(LinuxEx::NDAS::ShutdownSubsystem());
    }
    if (op == "connect") {
      std::string key;
      const bool with_key = words.size() == 5 && words[3] == "--key-file";
      if ((words.size() != 3 && !with_key) || (with_key && !ReadSecretFile(words[4], key)))
        return UsageError("ndas connect ID [--key-file F]");
      return Report(LinuxEx::NDAS::Connect(words[2], key));
    }
    if (op == "disconnect" && words.size() == 3) return Report(LinuxEx::NDAS::Disconnect(words[2]));
    if (op == "list" && words.size() == 2) {
      maps_.Wait();
      std::list<LinuxEx::NDAS::DeviceInfo> devices;
      const Common::Error e = LinuxEx::NDAS::GetConnectedDevices(devices);
      for (const auto& d : devices) {
        std::printf("device %s\n", d.Id.c_str());
        for (const auto& name : d.Disks) std::printf("disk %s\n", name.c_str());
      }
      return Report(e);
    }
    return UsageError("unknown ndas operation " + op);
  }

  bool OwnOf(const std::string& device) {
    struct stat st;
    if (stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return UsageError("own-of: not a block device: " + device);
    const unsigned major = ::major(st.st_rdev), minor = ::minor(st.st_rdev);
    const char* owner = IscsiDevices::IsIscsiDevice(major, minor) ? "iscsi"
                        : NdasDevices::IsNdasDevice(major, minor) ? "ndas"
                                                                  : "none";
    std::printf("own %s\n", owner);
    return Ok();
  }

  BackgroundMaps maps_;  // destroyed after the shut-downs of Finish
  bool iscsi_started_ = false;
  bool ndas_started_ = false;
};

int RunNetdisk(const std::vector<std::string>& args) {
  const bool rerooted = args.size() == 2 && args[0] == "--system-root";
  if (rerooted) {
    if (!LinuxEx::SetNetdiskSystemRoot(args[1])) {
      std::fprintf(stderr, "orvik: netdisk: --system-root needs an absolute path of a folder: %s\n", args[1].c_str());
      return kExitUsage;
    }
  } else if (!args.empty()) {
    return Usage(kUsage);
  }
  NetdiskSession session;
  // On the real system the device maps name the disks the targets bring in;
  // under another root there are none of its disks to name.
  if (!rerooted) session.LoadMaps();
  bool ok = true;
  std::string line;
  while (ReadLine(stdin, line)) {
    ok = session.RunLine(line) && ok;
    std::fflush(stdout);
  }
  ok = session.Finish() && ok;
  return ok ? 0 : 1;
}

CommandRegistration netdisk_command({"netdisk", kSummary, RunNetdisk});

}  // namespace

}  // namespace orvik_cli
