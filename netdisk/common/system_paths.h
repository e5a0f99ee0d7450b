// The tool and file paths of the network-disk subsystems, their system root and their timings.
#pragma once

#include <string>

namespace Netdisk {

// Every path the iSCSI and NDAS subsystems use, as the real system has it,
// and the waits they make. `root` re-roots each path (tests point it at a
// folder holding fake tools and files); Path() gives the path to open.
// A subsystem copies the record when it starts.
struct SystemPaths {
  std::string root;  // "" for the real system
  std::string iscsiadm = "/bin/iscsiadm";
  std::string iscsid = "/bin/iscsid";
  std::string ndasadmin = "/bin/ndasadmin";
  std::string modprobe = "/sbin/modprobe";
  std::string sys = "/sys";
  std::string proc = "/proc";
  std::string iscsid_pid_file = "/var/run/iscsid.pid";
  std::string auth_file = "/etc/iscsi/iscsid_auth.conf";
  std::string auth_lock = "/run/lock/orvik-iscsid_auth.lock";
  std::string node_dir = "/etc/iscsi/nodes";
  std::string ndas_devices = "/proc/ndas/devices";

  unsigned settle_ms = 1000;            // after a login or a connection
  unsigned daemon_retry_ms = 1000;      // between checks for the iSCSI daemon
  unsigned unregister_retry_ms = 200;   // between NDAS unregister attempts
  unsigned unregister_bound_ms = 5000;  // the longest the NDAS unregister retries last
  unsigned lock_wait_ms = 3000;         // the longest wait for the authentication file's lock
  unsigned tool_timeout_ms = 600000;    // a tool run still going then is killed

  std::string Path(const std::string& system_path) const { return root + system_path; }
};

// The record subsystems start with (a copy, taken under a lock).
SystemPaths CurrentSystemPaths();
// Replaces it (tests; the driver's --system-root through SetNetdiskSystemRoot).
void SetSystemPaths(const SystemPaths& paths);

// The program to run for a tool whose system path is `system_path`: that
// path under the root when it is a trusted executable, else the same name in
// /usr/sbin, then /sbin (under the root). Trusted: a regular executable file
// owned by root and writable by nobody else, in a directory that only root
// can change. "" when none qualifies. PATH is never searched.
std::string ResolveTool(const SystemPaths& paths, const std::string& system_path);

// True for a trusted executable (as above) at this absolute path.
bool IsTrustedExecutable(const std::string& path);

}  // namespace Netdisk
