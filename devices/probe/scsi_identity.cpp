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
  off_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator<(const ToolKey& o) const {
    return std::tie(path, device, inode, size, modified_ns, changed_ns) <
           std::tie(o.path, o.device, o.inode, o.size, o.modified_ns, o.changed_ns);
  }
};

// The two ways of asking: the old one names the disk in the kernel's device
// tree ("-gus /block/sda"), the current one takes the node.
enum class Form { kOld, kCurrent };

struct KeptAnswers {
  Common::Mutex mutex;
  // Disk identity text (see DiskIdentity) -> identifier.
  std::map<std::string, std::string> identifiers;
  std::map<ToolKey, Form> answering_form;  // the form each tool answered in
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
  const auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return ToolKey{tool, st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

std::string Ask(const std::string& tool, const std::string& path, Form form) {
  int status = -1;
  const std::optional<std::string> out =
      form == Form::kOld ? RunToolOutput({tool, "-gus", "/block" + path.substr(4)}, &status)
                         : RunToolOutput({tool, "--whitelisted", "--replace-whitespace", "--device=" + path}, &status);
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
  std::optional<Form> learnt;
  {
    Common::MutexGuard guard(kept.mutex);
    if (identity) {
      const auto found = kept.identifiers.find(*identity);
      if (found != kept.identifiers.end()) return found->second;
    }
    if (tool_key) {
      const auto form = kept.answering_form.find(*tool_key);
      if (form != kept.answering_form.end()) learnt = form->second;
    }
  }
  // The tool runs without the lock: another load may ask the same disk
  // meanwhile and get the same answer. A tool knows one of the forms only
  // (-s names the SG version in current versions, which take the node
  // itself; older ones know no node option): one that has answered is asked
  // in its form only, any other in the current form first.
  std::string identifier;
  std::optional<Form> answered;
  for (const Form form : {Form::kCurrent, Form::kOld}) {
    if (learnt && form != *learnt) continue;
    identifier = Ask(tool, path, form);
    if (!identifier.empty()) {
      answered = form;
      break;
    }
  }
  Common::MutexGuard guard(kept.mutex);
  if (answered && tool_key) kept.answering_form[*tool_key] = *answered;
  // A disk without an identifier is asked again: the tool may have failed
  // for a passing reason.
  if (identity && !identifier.empty()) kept.identifiers[*identity] = identifier;
  return identifier;
}

void ForgetScsiIdentifiersForTesting() {
  KeptAnswers& kept = Kept();
  Common::MutexGuard guard(kept.mutex);
  kept.identifiers.clear();
  kept.answering_form.clear();
}

}  // namespace orvik
