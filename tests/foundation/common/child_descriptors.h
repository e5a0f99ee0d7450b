// The descriptor table of a running child, read once the program it executes has settled.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

namespace orvik_test {

// The names under /proc/PID/fd.
inline std::set<std::string> DescriptorNames(pid_t pid) {
  std::set<std::string> names;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') names.insert(entry->d_name);
  }
  closedir(dir);
  return names;
}

// The descriptors of a child once it runs `program`. Right after the exec the
// dynamic loader of the program opens and closes its libraries, so the table
// is read again until it holds no descriptor above 2 or 5 s have passed: a
// descriptor the child inherited stays and shows in the result.
inline std::set<std::string> SettledDescriptorsOf(pid_t pid, const std::string& program) {
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  const auto runs_program = [&] {
    char target[512];
    const ssize_t n = readlink(exe.c_str(), target, sizeof(target) - 1);
    return n > 0 && std::string(target, static_cast<size_t>(n)).find(program) != std::string::npos;
  };
  const auto only_standard = [](const std::set<std::string>& names) {
    for (const std::string& name : names) {
      if (name != "0" && name != "1" && name != "2") return false;
    }
    return true;
  };
  std::set<std::string> names;
  for (int i = 0; i < 500; ++i) {
    if (runs_program()) {
      names = DescriptorNames(pid);
      if (only_standard(names)) return names;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return DescriptorNames(pid);
}

}  // namespace orvik_test
