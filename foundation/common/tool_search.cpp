// Tool search in root-owned directories with a per-name cache, and the kernel-series test.
#include "foundation/common/tool_search.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <map>
#include <vector>

#include "foundation/common/mutex.h"

namespace Common {

namespace {

const char* const kSearchDirectories[] = {"/sbin/", "/usr/sbin/", "/usr/local/sbin/",
                                          "/bin/",  "/usr/bin/",  "/usr/local/bin/"};

struct ToolCache {
  Mutex mutex;  // held for a whole FindInPath call
  std::map<std::string, std::string> paths;
};

ToolCache& Cache() {
  static ToolCache* cache = new ToolCache;  // never destroyed: used by other exit-time code
  return *cache;
}

bool IsRootOwnedDirectory(const struct stat& st) { return S_ISDIR(st.st_mode) && st.st_uid == 0; }

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return access(path.c_str(), X_OK) == 0;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsUsable(const std::string& path) {
  return IsExecutableFile(path) && IsTrustedDirectory(DirectoryOf(path));
}

}  // namespace

bool IsTrustedDirectory(const std::string& path) {
  char resolved[PATH_MAX];
  if (path.empty() || realpath(path.c_str(), resolved) == nullptr) return false;
  std::string current = resolved;
  bool first = true;
  for (;;) {
    struct stat st;
    if (stat(current.c_str(), &st) != 0 || !IsRootOwnedDirectory(st)) return false;
    if ((st.st_mode & S_IWOTH) != 0 && (first || (st.st_mode & S_ISVTX) == 0)) return false;
    if (current == "/") return true;
    current = DirectoryOf(current);
    first = false;
  }
}

std::string FindInPath(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::string();
  }
  ToolCache& cache = Cache();
  MutexGuard lock(cache.mutex);
  auto cached = cache.paths.find(name);
  if (cached != cache.paths.end()) {
    if (IsUsable(cached->second)) return cached->second;
    cache.paths.erase(cached);
  }

  std::vector<std::string> directories(std::begin(kSearchDirectories), std::end(kSearchDirectories));
  if (const char* path = getenv("PATH")) {
    std::string list = path;
    size_t start = 0;
    for (;;) {
      size_t colon = list.find(':', start);
      std::string element = list.substr(start, colon == std::string::npos ? std::string::npos
                                                                          : colon - start);
      if (element.empty()) break;
      if (element.back() != '/') element.push_back('/');
      bool known = false;
      for (const std::string& d : directories) known = known || d == element;
      if (!known && element[0] == '/') directories.push_back(element);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  for (const std::string& directory : directories) {
    const std::string candidate = directory + name;
    if (!IsExecutableFile(candidate)) continue;
    if (!IsTrustedDirectory(directory)) continue;
    cache.paths[name] = candidate;
    return candidate;
  }
  return std::string();
}

bool IsKernelRelease26OrLater(const char* release) {
  if (release == nullptr) return false;
  char* end = nullptr;
  long major = std::strtol(release, &end, 10);
  if (end == release) return false;
  if (major != 2) return major > 2;
  if (*end != '.') return false;
  const char* minor_text = end + 1;
  long minor = std::strtol(minor_text, &end, 10);
  if (end == minor_text) return false;
  return minor >= 6;
}

bool IsKernel26() {
  // Concurrent first calls compute the same answer.
  static std::atomic<int> answer{-1};
  int known = answer.load(std::memory_order_relaxed);
  if (known >= 0) return known == 1;
  struct utsname name;
  bool result = uname(&name) == 0 && IsKernelRelease26OrLater(name.release);
  answer.store(result ? 1 : 0, std::memory_order_relaxed);
  return result;
}

}  // namespace Common
