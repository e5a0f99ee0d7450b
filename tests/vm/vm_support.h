// What the cases of the virtual-machine tier share: knowing they run inside the VM, and the InVm fixture.
#pragma once

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <orvik/maps.h>
#include <orvik/startup.h>

namespace orvik_vm_test {

inline bool InsideTheVm() {
  std::ifstream in("/proc/cmdline");
  std::string line;
  std::getline(in, line);
  return line.find("orvik_vm=1") != std::string::npos;
}

// The entry of a map with the device path, and its index when asked; null
// when the map has none.
inline const UnixVolID* EntryByPath(const orvik::VolIDMap& map, const std::string& path, unsigned* index = nullptr) {
  for (const auto& [i, v] : map) {
    if (v.dev_name != path) continue;
    if (index != nullptr) *index = i;
    return &v;
  }
  return nullptr;
}

// Cases that run only inside the virtual machine, with the library started.
class InVm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InsideTheVm()) GTEST_SKIP() << "runs inside the virtual machine only";
    orvik::ecodes code;
    ASSERT_TRUE(orvik::InitInternals(code));
  }
  static const UnixVolID* Disk(const orvik::VolIDMap& disks, const std::string& path) {
    return EntryByPath(disks, path);
  }
};

}  // namespace orvik_vm_test
