// The iSCSI daemon's authentication file: section reader and writer, its lock, host sections, the default initiator name.
#pragma once

#include <map>
#include <string>

#include <orvik/iscsi.h>

#include "netdisk/common/system_paths.h"

// The authentication file in memory for one read-change-write transaction
// under the file's inter-process lock. One object serves one operation on
// one thread; the lock is never held across operations.
class IscsiAuthDatabase {
 public:
  using Section = std::map<std::string, std::string>;
  using SectionMap = std::map<std::string, Section>;

  explicit IscsiAuthDatabase(const Netdisk::SystemPaths& paths) : paths_(paths) {}
  ~IscsiAuthDatabase() { ReleaseLock(); }
  IscsiAuthDatabase(const IscsiAuthDatabase&) = delete;
  IscsiAuthDatabase& operator=(const IscsiAuthDatabase&) = delete;

  // Takes the exclusive lock on the lock file in the run-lock folder (made
  // when missing, mode 0444, never through a link, refused when another user
  // owns it or others may write it), waiting at most the paths' lock wait.
  bool AcquireLock();
  void ReleaseLock();
  // Reads the file into Sections (emptied first); false when it cannot be read.
  bool Load();
  // Rewrites the file from Sections through a temp file and a rename; false,
  // the old file intact, when any step fails.
  bool Save();

  bool UpdateHostSection(const LinuxEx::ISCSI::HostAddressInfo& host, const LinuxEx::ISCSI::Credentials& credentials,
                         const std::string& initiator_name);
  bool ReadDefaultInitiatorName(std::string& name);
  bool WriteDefaultInitiatorName(const std::string& name);

  // The file's text format: Parse fills `sections` from a text, Format gives
  // the text that Save writes.
  static void Parse(const std::string& text, SectionMap& sections);
  static std::string Format(const SectionMap& sections);

  int LockFd = -1;
  SectionMap Sections;

 private:
  Netdisk::SystemPaths paths_;
};
