// SCSI identifiers of disks from the scsi_id tool, kept across map loads while the disk stays the same.
#include "devices/probe/scsi_identity.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "devices/probe/probe_system.h"
#include "foundation/common/mutex.h"

namespace orvik {

namespace {

// What makes a tool the same tool: a replaced program is learnt afresh.
struct ToolKey {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  int64_t modified_seconds = 0;
  int64_t modified_nanoseconds = 0;
  bool operator<(const ToolKey& o) const {
    return std::tie(path, device, inode, modified_seconds, modified_nanoseconds) <
           std::tie(o.path, o.device, o.inode, o.modified_seconds, o.modified_nanoseconds);
  }
};

struct KeptAnswers {
  Common::Mutex mutex;
  // Disk identity text (see DiskIdentity) -> identifier.
  std::map<std::string, std::string> identifiers;
  std::map<ToolKey, bool> current_form_only;
};

KeptAnswers& Kept() {
  static KeptAnswers* kept = new KeptAnswers;  // outlives every thread that loads maps
  return *kept;
}

std::string FirstLineOf(const std::string& system_path) {
  const std::optional<std::string> text = ReadSystemFile(system_path, 4096);
  if (!text) return "";
  return text->substr(0, text->find('\n'));
}

// Everything that tells this disk from another one at the same path, or
// nothing when the kernel gives no sequence number: the node's device number,
// the disk's "dev", "diskseq", the device below it and its "wwid".
std::optional<std::string> DiskIdentity(const std::string& path) {
  const std::string name = path.substr(5);
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
  const std::string block = "/sys/block/" + name;
  const std::string sequence = FirstLineOf(block + "/diskseq");
  if (sequence.empty()) return std::nullopt;
  const std::optional<dev_t> node = BlockNodeNumber(path);
  if (!node) return std::nullopt;
  char target[4096];
  const ssize_t n = readlink(ProbeSystemPath(block + "/device").c_str(), target, sizeof target - 1);
  const std::string below = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
  std::string identity = path;
  for (const std::string& part : {std::to_string(major(*node)) + ":" + std::to_string(minor(*node)),
                                  FirstLineOf(block + "/dev"), sequence, below, FirstLineOf(block + "/device/wwid")}) {
    identity += '\0';
    identity += part;
  }
  return identity;
}

std::optional<ToolKey> KeyOfTool(const std::string& tool) {
  struct stat st;
  if (stat(tool.c_str(), &st) != 0) return std::nullopt;
  return ToolKey{tool, st.st_dev, st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec),
                 static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

std::string AskOldForm(const std::string& tool, const std::string& path) {
  int status = -1;
  const std::optional<std::string> out = RunToolOutput({tool, "-gus", "/block" + path.substr(4)}, &status);
  return out && status == 0 ? ParseScsiIdOutput(*out) : "";
}

std::string AskCurrentForm(const std::string& tool, const std::string& path) {
  int status = -1;
  const std::optional<std::string> out =
      RunToolOutput({tool, "--whitelisted", "--replace-whitespace", "--device=" + path}, &status);
  return out && status == 0 ? ParseScsiIdOutput(*out) : "";
}

}  // namespace

std::string ParseScsiIdOutput(const std::string& text) {
  std::string line = text.substr(0, std::min(text.find('\n'), size_t{255}));
  if (line.find(' ') != std::string::npos || line.find('\t') != std::string::npos) return "";
  return line;
}

std::string ScsiIdOf(const std::string& path) {
  if (path.compare(0, 5, "/dev/") != 0) return "";
  // udev keeps the tool in a folder of its own, outside every PATH.
  const std::string tool = FindProbeTool("scsi_id", {"/lib/udev", "/usr/lib/udev"});
  if (tool.empty()) return "";
  const std::optional<ToolKey> tool_key = KeyOfTool(tool);
  const std::optional<std::string> identity = DiskIdentity(path);
  KeptAnswers& kept = Kept();
  bool current_only = false;
  {
    Common::MutexGuard guard(kept.mutex);
    if (identity) {
      const auto found = kept.identifiers.find(*identity);
      if (found != kept.identifiers.end()) return found->second;
    }
    if (tool_key) {
      const auto learnt = kept.current_form_only.find(*tool_key);
      current_only = learnt != kept.current_form_only.end() && learnt->second;
    }
  }
  // The tool runs without the lock: another load may ask the same disk
  // meanwhile and get the same answer.
  std::string identifier = current_only ? "" : AskOldForm(tool, path);
  bool learnt_current = false;
  if (identifier.empty()) {
    // Current versions of the tool take the node itself (-s now names the SG
    // version, so the form above always fails with them).
    identifier = AskCurrentForm(tool, path);
    learnt_current = !current_only && !identifier.empty();
  }
  Common::MutexGuard guard(kept.mutex);
  if (learnt_current && tool_key) kept.current_form_only[*tool_key] = true;
  // A disk without an identifier is asked again: the tool may have failed
  // for a passing reason.
  if (identity && !identifier.empty()) kept.identifiers[*identity] = identifier;
  return identifier;
}

void ForgetScsiIdentifiersForTesting() {
  KeptAnswers& kept = Kept();
  Common::MutexGuard guard(kept.mutex);
  kept.identifiers.clear();
  kept.current_form_only.clear();
}

}  // namespace orvik
