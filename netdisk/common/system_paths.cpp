// The network disks' path record, its system root, and the trusted-tool lookup.
#include "netdisk/common/system_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

#include <orvik/netdisk.h>

#include "foundation/common/tool_search.h"

namespace Netdisk {

namespace {

std::mutex& PathsMutex() {
  static std::mutex mutex;
  return mutex;
}

SystemPaths& StoredPaths() {
  static SystemPaths paths;
  return paths;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

SystemPaths CurrentSystemPaths() {
  std::lock_guard<std::mutex> guard(PathsMutex());
  return StoredPaths();
}

void SetSystemPaths(const SystemPaths& paths) {
  std::lock_guard<std::mutex> guard(PathsMutex());
  StoredPaths() = paths;
}

bool IsTrustedExecutable(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return false;
  struct stat st;
  if (stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_mode & S_IXUSR) == 0) return false;
  return Common::IsTrustedDirectory(DirectoryOf(resolved));
}

std::string ResolveTool(const SystemPaths& paths, const std::string& system_path) {
  const std::string name = BaseName(system_path);
  if (name.empty() || name == "." || name == "..") return "";
  for (const std::string& candidate : {system_path, "/usr/sbin/" + name, "/sbin/" + name}) {
    const std::string full = paths.Path(candidate);
    if (IsTrustedExecutable(full)) return full;
  }
  return "";
}

}  // namespace Netdisk

namespace LinuxEx {

bool SetNetdiskSystemRoot(const std::string& root) {
  std::string cleaned = root;
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  if (cleaned == "/") cleaned.clear();
  if (!cleaned.empty()) {
    if (cleaned[0] != '/') return false;
    struct stat st;
    if (stat(cleaned.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  Netdisk::SystemPaths paths = Netdisk::CurrentSystemPaths();
  paths.root = cleaned;
  Netdisk::SetSystemPaths(paths);
  return true;
}

}  // namespace LinuxEx
