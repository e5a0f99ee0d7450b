// Where this test program and the rest of the build lie, from /proc/self/exe.
#include "support/build_paths.h"

#include <limits.h>
#include <unistd.h>

namespace orvik_test {

std::string SelfPath() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string BuildDir() {
  const std::string self = SelfPath();
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? std::string() : self.substr(0, slash);
}

std::string BuildPath(const std::string& name) { return BuildDir() + "/" + name; }

}  // namespace orvik_test
