// A scratch tree that stands in for the machine in probe tests: nodes, files and fake tools.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <string>

#include "devices/probe/probe_system.h"
#include "support/scratch.h"

namespace probe_test {

class FakeSystem {
 public:
  FakeSystem() {
    orvik_test::RunToolOk({"mkdir", "-p", root() + "/tools", root() + "/dev", root() + "/proc", root() + "/work"});
    orvik::SetProbeRootForTesting(root());
    orvik::SetProbeToolDirectoryForTesting(root() + "/tools");
  }
  ~FakeSystem() {
    orvik::SetProbeRootForTesting("");
    orvik::SetProbeToolDirectoryForTesting("");
  }
  const std::string& root() const { return dir_.path(); }

  // A block node at the system path.
  void Node(const std::string& path, unsigned maj, unsigned min, mode_t type = S_IFBLK) {
    MakeParent(path);
    mknod((root() + path).c_str(), type | 0600, makedev(maj, min));
  }
  void File(const std::string& path, const std::string& content) {
    MakeParent(path);
    std::ofstream(root() + path) << content;
  }
  // A fake tool: a shell script that appends each of its arguments as one
  // line to work/<name>.args, then runs body.
  void Tool(const std::string& name, const std::string& body) {
    const std::string path = root() + "/tools/" + name;
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << root() << "/work/" << name
                        << ".args'; done\necho -- >> '" << root() << "/work/" << name << ".args'\n"
                        << body << "\n";
    chmod(path.c_str(), 0755);
  }
  // The arguments the tool received, one per line, each run ended by "--".
  std::string Arguments(const std::string& name) const {
    std::ifstream in(root() + "/work/" + name + ".args");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  void MakeParent(const std::string& path) {
    const std::string parent = (root() + path).substr(0, (root() + path).rfind('/'));
    orvik_test::RunToolOk({"mkdir", "-p", parent});
  }
  orvik_test::ScratchDir dir_;
};

}  // namespace probe_test
