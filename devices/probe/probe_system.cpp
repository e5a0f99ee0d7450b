// The probes' access to system files, nodes, directories and tools, with the test seams.
#include "devices/probe/probe_system.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "foundation/common/child_process.h"
#include "foundation/common/command_pipe.h"
#include "foundation/common/tool_search.h"

namespace orvik {

namespace {

// The string is built at the first call, so a setter that runs during static initialisation still
// finds a live object. The setter and the path functions share this one string through the
// reference.
std::string& ProbeRoot() {
  static std::string root;
  return root;
}

std::string& ToolDirectory() {
  static std::string directory;
  return directory;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

void SetProbeRootForTesting(const std::string& root) { ProbeRoot() = root; }

// Only absolute paths move under the root; an empty or relative path comes back unchanged. The
// root goes in front with no separator added, since the path brings its own slash: root "/tmp/t"
// and "/proc/mdstat" give "/tmp/t/proc/mdstat".
std::string ProbeSystemPath(const std::string& path) {
  if (ProbeRoot().empty() || path.empty() || path[0] != '/') return path;
  return ProbeRoot() + path;
}

void SetProbeToolDirectoryForTesting(const std::string& directory) { ToolDirectory() = directory; }

// The search stops at the first hit: the test directory alone when one is set, else PATH, then the
// further folders in the order given. A name holding a slash, or "." or "..", is refused first,
// because it is joined to a folder and must stay a plain entry of it.
std::string FindProbeTool(const std::string& name, const std::vector<std::string>& further_folders) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return "";
  struct stat st;
  if (!ToolDirectory().empty()) {
    const std::string path = ToolDirectory() + "/" + name;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0) return path;
    return "";
  }
  const std::string found = Common::FindInPath(name);
  if (!found.empty()) return found;
  for (const std::string& folder : further_folders) {
    if (folder.empty() || folder[0] != '/' || !Common::IsTrustedDirectory(folder)) continue;
    const std::string path = folder + "/" + name;
    // Like a tool in PATH: a root-owned executable file nobody else may change.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_IWOTH) == 0 &&
        access(path.c_str(), X_OK) == 0)
      return path;
  }
  return "";
}

// The file type is not examined, so a path that is no device node also yields a value.
// BlockNodeNumber is the form that insists on a block device.
std::optional<dev_t> NodeDeviceNumber(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(ProbeSystemPath(path).c_str(), &st) != 0) return std::nullopt;
  return st.st_rdev;
}

std::optional<dev_t> BlockNodeNumber(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(ProbeSystemPath(path).c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
  return st.st_rdev;
}

bool IsDirectoryPath(const std::string& path) {
  struct stat st;
  return stat(ProbeSystemPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::vector<std::string>> ListDirectory(const std::string& path) {
  DIR* dir = opendir(ProbeSystemPath(path).c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

// Passing the stream already held changes nothing; without that comparison it would be closed here
// and then kept as if it were open.
void ScopedPipe::Reset(FILE* stream) {
  if (stream_ && stream_ != stream) Common::CloseCommandPipe(stream_);
  stream_ = stream;
}

// The member is cleared before the close, so the destructor that follows finds nothing to close a
// second time.
int ScopedPipe::Close() {
  if (!stream_) return -1;
  FILE* stream = stream_;
  stream_ = nullptr;
  return Common::CloseCommandPipe(stream);
}

FILE* OpenSystemFile(const std::string& path) { return fopen(ProbeSystemPath(path).c_str(), "re"); }

// Reads until end of file instead of asking for the size, because files under /proc report a size
// of 0. With max_bytes 5000 the first read asks for 4096 bytes and the second for 904. An empty
// file gives an empty string, not nullopt.
std::optional<std::string> ReadSystemFile(const std::string& path, size_t max_bytes) {
  ScopedFile file(OpenSystemFile(path));
  if (!file) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (text.size() < max_bytes) {
    const size_t want = std::min(sizeof buffer, max_bytes - text.size());
    const size_t got = fread(buffer, 1, want, file.get());
    if (got == 0) break;
    text.append(buffer, got);
  }
  return text;
}

bool DeviceMapperPresent() {
  if (IsDirectoryPath("/dev/mapper")) return true;
  const std::optional<std::string> devices = ReadSystemFile("/proc/devices", 64 << 10);
  if (!devices) return false;
  // Set once the block heading has passed, so a driver of the same name in the character section
  // above it does not count. A matching line has exactly two words, as in "253 device-mapper".
  bool in_block = false;
  for (const std::string& line : SplitLines(*devices)) {
    if (line.rfind("Block devices:", 0) == 0) {
      in_block = true;
      continue;
    }
    const std::vector<std::string> words = SplitWords(line);
    if (in_block && words.size() == 2 && words[1] == "device-mapper") return true;
  }
  return false;
}

namespace {

// The status keeps its -1 when the tool could not be started, and that failure is remembered like
// any other answer.
struct ToolAnswer {
  std::optional<std::string> output;
  int status = -1;
};

// The answers of the outermost scope on this thread, keyed by the argument
// vector and the output limit; null outside scopes.
thread_local std::map<std::pair<std::vector<std::string>, size_t>, ToolAnswer>* t_answers = nullptr;
// Counts the live scopes of this thread. The map is created on the step from 0 to 1 and deleted on
// the step back to 0, so a scope must end on the thread that began it.
thread_local unsigned t_scope_depth = 0;
std::atomic<uint64_t> g_tool_runs{0};

std::optional<std::string> RunToolOnce(const std::vector<std::string>& argv, int* status, size_t max_bytes);

}  // namespace

ToolAnswerScope::ToolAnswerScope() {
  if (t_scope_depth++ == 0) t_answers = new std::map<std::pair<std::vector<std::string>, size_t>, ToolAnswer>();
}

ToolAnswerScope::~ToolAnswerScope() {
  if (--t_scope_depth == 0) {
    delete t_answers;
    t_answers = nullptr;
  }
}

uint64_t ToolRunsStarted() { return g_tool_runs.load(); }

std::optional<std::string> RunToolOutput(const std::vector<std::string>& argv, int* status, size_t max_bytes) {
  if (argv.empty() || argv[0].empty()) return std::nullopt;
  if (t_answers == nullptr) return RunToolOnce(argv, status, max_bytes);
  // The limit is part of the key because output cut at a small limit cannot answer a call that
  // allows more.
  const auto key = std::make_pair(argv, max_bytes);
  auto known = t_answers->find(key);
  if (known == t_answers->end()) {
    ToolAnswer answer;
    answer.output = RunToolOnce(argv, &answer.status, max_bytes);
    known = t_answers->emplace(key, std::move(answer)).first;
  }
  if (status) *status = known->second.status;
  return known->second.output;
}

namespace {

// Each call starts the tool and counts it, even when the start then fails. In that case status is
// left as the caller set it.
std::optional<std::string> RunToolOnce(const std::vector<std::string>& argv, int* status, size_t max_bytes) {
  g_tool_runs++;
  ScopedPipe pipe(Common::OpenCommandPipe(argv));
  if (!pipe) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const size_t got = fread(buffer, 1, sizeof buffer, pipe.get());
    if (got == 0) break;
    // Past the limit the output is drained and dropped, so the tool never
    // blocks on a full pipe.
    if (text.size() < max_bytes) text.append(buffer, std::min(got, max_bytes - text.size()));
  }
  // Closed by hand, because the destructor would drop the exit status.
  const int rc = pipe.Close();
  if (status) *status = rc;
  return text;
}

}  // namespace

// Neither the remembered answers nor the run counter are involved here: each call runs the command
// again, which a tool called for its side effect needs.
int RunToolStatus(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return -1;
  return Common::RunCommand(argv, true, nullptr, nullptr, nullptr);
}

// The first character is tested by hand because strtoull would skip blanks and accept a sign. It
// reports overflow only through errno, which therefore has to be cleared first. On failure value
// is left untouched.
bool ParseDecimal(const std::string& word, uint64_t& value) {
  if (word.empty() || word[0] < '0' || word[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = strtoull(word.c_str(), &end, 10);
  if (errno != 0 || *end != 0) return false;
  value = v;
  return true;
}

// 4294967295 is accepted and 4294967296 refused, rather than cut to 0.
bool ParseDecimal(const std::string& word, uint32_t& value) {
  uint64_t v = 0;
  if (!ParseDecimal(word, v) || v > 0xFFFFFFFFull) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// Empty lines are kept, but a final line end opens no further line: "a\n\nb" gives "a", "" and "b"
// with the last one marked, and "a\n" gives just "a".
std::vector<std::string> SplitLines(const std::string& text, bool* last_unterminated) {
  std::vector<std::string> lines;
  size_t start = 0;
  if (last_unterminated) *last_unterminated = false;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      if (last_unterminated) *last_unterminated = true;
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    // Trailing blanks leave start at the end of the text, and this test keeps them from adding an
    // empty word.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace orvik
