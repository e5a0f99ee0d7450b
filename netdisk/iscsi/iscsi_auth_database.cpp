// Reading and rewriting the iSCSI authentication file under its lock.
#include "netdisk/iscsi/iscsi_auth_database.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "foundation/common/thread.h"
#include "netdisk/common/device_numbers.h"
#include "netdisk/common/file_replace.h"

namespace {

constexpr size_t kMaxAuthFileBytes = 4 << 20;
constexpr unsigned kLockPollMs = 20;

// A value that stays one value when the file is read back: no line break,
// no NUL, no white space at either end (it would be trimmed away).
bool IsStorable(const std::string& text) {
  if (text.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) return false;
  return Netdisk::TrimBlanks(text) == text;
}

}  // namespace

bool IscsiAuthDatabase::AcquireLock() {
  if (LockFd >= 0) return true;
  const std::string path = paths_.Path(paths_.auth_lock);
  const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0444);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    return false;
  }
  for (unsigned waited = 0;; waited += kLockPollMs) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= paths_.lock_wait_ms) {
      close(fd);
      LockFd = -1;
      return false;
    }
    Common::SleepMilliseconds(kLockPollMs);
  }
  LockFd = fd;
  return true;
}

void IscsiAuthDatabase::ReleaseLock() {
  if (LockFd < 0) return;
  flock(LockFd, LOCK_UN);
  close(LockFd);
  LockFd = -1;
}

void IscsiAuthDatabase::Parse(const std::string& text, SectionMap& sections) {
  sections.clear();
  std::string current;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = Netdisk::TrimBlanks(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      current = line.size() >= 2 && line.back() == ']' ? line.substr(1, line.size() - 2) : std::string();
      continue;
    }
    if (current.empty()) continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = Netdisk::TrimBlanks(line.substr(0, equals));
    const std::string value = Netdisk::TrimBlanks(line.substr(equals + 1));
    if (key.empty() || value.empty()) continue;
    sections[current][key] = value;
  }
}

std::string IscsiAuthDatabase::Format(const SectionMap& sections) {
  std::string text;
  for (const auto& section : sections) {
    text += "[" + section.first + "]\n";
    for (const auto& pair : section.second) text += pair.first + " = " + pair.second + "\n";
  }
  return text;
}

bool IscsiAuthDatabase::Load() {
  Sections.clear();
  std::string text;
  if (!Netdisk::ReadWholeFile(paths_.Path(paths_.auth_file), kMaxAuthFileBytes, text)) return false;
  Parse(text, Sections);
  return true;
}

bool IscsiAuthDatabase::Save() { return Netdisk::ReplaceFile(paths_.Path(paths_.auth_file), Format(Sections)); }

bool IscsiAuthDatabase::UpdateHostSection(const LinuxEx::ISCSI::HostAddressInfo& host,
                                          const LinuxEx::ISCSI::Credentials& credentials,
                                          const std::string& initiator_name) {
  char name[255];
  const int length = std::snprintf(name, sizeof name, "%s:%u", host.Address.c_str(), static_cast<unsigned>(host.Port));
  if (length < 0 || static_cast<size_t>(length) >= sizeof name) return false;
  if (!IsStorable(name) || std::string(name).find(']') != std::string::npos || !IsStorable(initiator_name) ||
      !IsStorable(credentials.UserName) || !IsStorable(credentials.Password))
    return false;
  if (!AcquireLock()) return false;
  if (!Load()) {
    ReleaseLock();
    return false;
  }
  Section& section = Sections[name];
  section.clear();
  if (!initiator_name.empty()) section["InitiatorName"] = initiator_name;
  if (!credentials.UserName.empty() && !credentials.Password.empty()) {
    section["DiscoveryUserName"] = credentials.UserName;
    section["DiscoveryPassword"] = credentials.Password;
  }
  const bool saved = Save();
  ReleaseLock();
  return saved;
}

bool IscsiAuthDatabase::ReadDefaultInitiatorName(std::string& name) {
  name.clear();
  if (!AcquireLock()) return false;
  bool found = false;
  if (Load()) {
    const auto section = Sections.find("DEFAULTS");
    if (section != Sections.end()) {
      const auto value = section->second.find("InitiatorName");
      if (value != section->second.end()) {
        name = value->second;
        found = true;
      }
    }
  }
  ReleaseLock();
  return found;
}

bool IscsiAuthDatabase::WriteDefaultInitiatorName(const std::string& name) {
  if (name.empty() || !IsStorable(name)) return false;
  if (!AcquireLock()) return false;
  if (!Load()) {
    ReleaseLock();
    return false;
  }
  Sections["DEFAULTS"]["InitiatorName"] = name;
  const bool saved = Save();
  ReleaseLock();
  return saved;
}
