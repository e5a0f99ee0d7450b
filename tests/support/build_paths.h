// Where this test program and the rest of the build lie, from /proc/self/exe.
#pragma once

#include <string>

namespace orvik_test {

// The file of the running program, as the kernel names it; "" when it cannot
// be read.
std::string SelfPath();

// The folder of the running program: every library and program of the build
// lies there (liborvik.so, libresource.so, the orvik driver, the tests).
std::string BuildDir();

// BuildDir() + "/" + name.
std::string BuildPath(const std::string& name);

}  // namespace orvik_test
