// A system root for the network-disk tests: fake iscsiadm, iscsid, modprobe and ndasadmin, their replies and argument log.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netdisk/common/system_paths.h"
#include "support/scratch.h"

namespace netdisk_test {

// Each fake tool appends one record to ROOT/argv.log: "@@RUN@@", the tool's
// name and every argument, each ended by a NUL byte. Its reply comes from
// ROOT/reply/TOOL.KEY[.PORTAL] (first line: exit status; the rest: output),
// status 0 and no output when there is none. The iSCSI fakes keep node
// records under ROOT/etc/iscsi/nodes as the real tool does; the NDAS fake
// keeps registrations under ROOT/proc/ndas/devices and enabled slots as
// ROOT/ndas/enabled.SLOT; it refuses to unregister a device with an enabled slot.
class FakeSystem {
 public:
  FakeSystem() : root_(scratch_.path()) {
    for (const char* d : {"bin", "sbin", "usr/sbin", "etc/iscsi/nodes", "run/lock", "var/run", "sys/module", "proc",
                          "proc/ndas/devices", "reply", "ndas"})
      MakeDirs(root_ + "/" + d);
    Write("etc/iscsi/iscsid_auth.conf", "");
    WriteTool("bin/iscsiadm", IscsiadmScript());
    WriteTool("bin/iscsid", "echo " + std::to_string(getpid()) + " > \"$R/var/run/iscsid.pid\"\n");
    WriteTool("sbin/modprobe", "[ -e \"$R/reply/modprobe.fail\" ] || mkdir -p \"$R/sys/module/$1\"\n");
    WriteTool("bin/ndasadmin", NdasadminScript());
    // The daemon's pid file names this test process; its comm under the root says iscsid.
    SetProcessName(getpid(), "iscsid");
    Write("var/run/iscsid.pid", std::to_string(getpid()) + "\n", 0644);
  }

  const std::string& root() const { return root_; }
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

  // The paths record of the root, with short waits.
  Netdisk::SystemPaths Paths() const {
    Netdisk::SystemPaths paths;
    paths.root = root_;
    paths.settle_ms = 0;
    paths.daemon_retry_ms = 10;
    paths.unregister_retry_ms = 20;
    paths.unregister_bound_ms = 500;
    paths.lock_wait_ms = 300;
    paths.tool_timeout_ms = 20000;
    return paths;
  }

  void Write(const std::string& relative, const std::string& text, mode_t mode = 0600) const {
    const std::string path = Path(relative);
    const size_t slash = path.rfind('/');
    MakeDirs(path.substr(0, slash));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
  }
  std::string Read(const std::string& relative) const {
    std::ifstream in(Path(relative), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Exists(const std::string& relative) const { return access(Path(relative).c_str(), F_OK) == 0; }

  // The reply of TOOL for KEY (and, when given, only for that portal "A:P").
  void Reply(const std::string& tool, const std::string& key, int status, const std::string& output,
             const std::string& portal = "") const {
    Write("reply/" + tool + "." + key + (portal.empty() ? "" : "." + portal), std::to_string(status) + "\n" + output);
  }
  void SetProcessName(pid_t pid, const std::string& name) const {
    Write("proc/" + std::to_string(pid) + "/comm", name + "\n", 0644);
  }

  // Every run so far: the tool's name, then its arguments.
  std::vector<std::vector<std::string>> Runs() const {
    std::vector<std::vector<std::string>> runs;
    const std::string log = Read("argv.log");
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find('\0', start);
      if (end == std::string::npos) end = log.size();
      const std::string item = log.substr(start, end - start);
      start = end + 1;
      if (item == "@@RUN@@") runs.emplace_back();
      else if (!runs.empty()) runs.back().push_back(item);
    }
    return runs;
  }
  void ClearRuns() const { Write("argv.log", ""); }
  std::string RawLog() const { return Read("argv.log"); }

 private:
  static void MakeDirs(const std::string& path) {
    std::string sofar;
    size_t start = 1;
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      sofar = path.substr(0, end);
      mkdir(sofar.c_str(), 0755);
      start = end + 1;
    }
  }

  void WriteTool(const std::string& relative, const std::string& body) const {
    const std::string script = "#!/bin/sh\nR='" + root_ + "'\n" + LogLine(relative.substr(relative.rfind('/') + 1)) +
                               ReplyFunction() + body;
    Write(relative, script, 0755);
  }

  static std::string LogLine(const std::string& tool) {
    return "{ printf '@@RUN@@\\0%s\\0' '" + tool + "'; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } >> \"$R/argv.log\"\n";
  }

  // reply TOOL KEY [PORTAL]: prints the stored output and sets $status.
  static std::string ReplyFunction() {
    return "reply() {\n"
           "  f=\"$R/reply/$1.$2\"\n"
           "  [ -n \"$3\" ] && [ -e \"$f.$3\" ] && f=\"$f.$3\"\n"
           "  status=0\n"
           "  if [ -e \"$f\" ]; then status=$(head -n 1 \"$f\"); tail -n +2 \"$f\"; fi\n"
           "}\n";
  }

  static std::string IscsiadmScript() {
    return "key=; portal=; target=; name=; value=\n"
           "prev=\n"
           "for a in \"$@\"; do\n"
           "  case \"$prev\" in -p) portal=\"$a\";; -T) target=\"$a\";; -n) name=\"$a\";; -v) value=\"$a\";; esac\n"
           "  case \"$a\" in discovery) key=discovery;; -l) key=login;; -u) key=logout;; -U) key=logoutall;; esac\n"
           "  prev=\"$a\"\n"
           "done\n"
           "[ -n \"$name\" ] && key=\"${name##*.}\"\n"
           "out=$(reply iscsiadm \"$key\" \"$portal\"; echo \"status=$status\")\n"
           "status=\"${out##*status=}\"; out=\"${out%status=*}\"\n"
           "printf '%s' \"$out\"\n"
           "[ \"$status\" = 0 ] || exit \"$status\"\n"
           "addr=\"${portal%:*}\"; port=\"${portal##*:}\"\n"
           "if [ \"$key\" = discovery ]; then\n"
           "  printf '%s\\n' \"$out\" | while IFS= read -r line; do\n"
           "    case \"$line\" in *' '*) ;; *) continue;; esac\n"
           "    t=\"${line#* }\"; pf=\"${line%% *}\"\n"
           "    d=\"$R/etc/iscsi/nodes/$t/${pf%:*},${pf##*:}\"\n"
           "    mkdir -p \"$d\" && printf 'node.name = %s\\n' \"$t\" > \"$d/default\"\n"
           "  done\n"
           "fi\n"
           "if [ -n \"$name\" ]; then\n"
           "  rec=$(ls -d \"$R/etc/iscsi/nodes/$target/$addr,$port,\"*/default 2>/dev/null | head -n 1)\n"
           "  [ -n \"$rec\" ] || { echo 'iscsiadm: No records found'; exit 21; }\n"
           "  grep -v \"^$name \" \"$rec\" > \"$rec.new\"; printf '%s = %s\\n' \"$name\" \"$value\" >> \"$rec.new\"\n"
           "  mv \"$rec.new\" \"$rec\"\n"
           "fi\n"
           "exit 0\n";
  }

  static std::string NdasadminScript() {
    return "enabled() { for s in $(cat \"$R/proc/ndas/devices/$1/slots\"); do [ -e \"$R/ndas/enabled.$s\" ] && return 0; done; return 1; }\n"
           "case \"$1\" in\n"
           "start|stop) reply ndasadmin \"$1\"; exit \"$status\";;\n"
           "register)\n"
           "  reply ndasadmin register\n"
           "  [ \"$status\" = 0 ] || { echo \"registration of $2 refused\"; exit \"$status\"; }\n"
           "  d=\"$R/proc/ndas/devices/$4\"; mkdir -p \"$d\"\n"
           "  if [ -e \"$R/ndas/serial\" ]; then cp \"$R/ndas/serial\" \"$d/serial\"; fi\n"
           "  if [ -e \"$R/ndas/slots\" ]; then cp \"$R/ndas/slots\" \"$d/slots\"; else echo 1 > \"$d/slots\"; fi\n"
           "  exit 0;;\n"
           "enable) reply ndasadmin \"enable.$5\"; [ \"$status\" = 0 ] && : > \"$R/ndas/enabled.$3\"; exit \"$status\";;\n"
           "disable) reply ndasadmin disable; [ \"$status\" = 0 ] && rm -f \"$R/ndas/enabled.$3\"; exit \"$status\";;\n"
           "unregister)\n"
           "  if [ ! -e \"$R/ndas/unregister-ignores-enabled\" ] && enabled \"$3\"; then\n"
           "    echo \"$3 is enabled. disable it(them) first.\"; exit 1\n"
           "  fi\n"
           "  reply ndasadmin unregister; [ \"$status\" = 0 ] && rm -rf \"$R/proc/ndas/devices/$3\"; exit \"$status\";;\n"
           "esac\n"
           "echo \"ndasadmin: unknown command $1\"; exit 2\n";
  }

  orvik_test::ScratchDir scratch_;
  std::string root_;
};

}  // namespace netdisk_test
