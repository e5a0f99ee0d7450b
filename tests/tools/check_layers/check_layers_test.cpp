// The include check between the library's layers: the real tree passes, a wrong-way include fails with its place named.
#include "support/scratch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using orvik_test::RunTool;
using orvik_test::ScratchDir;

const std::string kScript = std::string(ORVIK_SOURCE_DIR) + "/tools/check_layers.py";

// Writes `text` to root/path, making the folders on the way.
void Put(const std::string& root, const std::string& path, const std::string& text) {
  std::string folder = root;
  size_t from = 0;
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', from)) {
    folder += "/" + path.substr(from, slash - from);
    mkdir(folder.c_str(), 0755);
    from = slash + 1;
  }
  std::ofstream(root + "/" + path) << text;
}

TEST(LayerCheck, TheLibraryHasNoWrongWayInclude) {
  const orvik_test::ToolResult r = RunTool({ORVIK_PYTHON, kScript, ORVIK_SOURCE_DIR});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(LayerCheck, EachWrongWayIncludeFailsWithItsPlace) {
  struct Case {
    const char* file;      // the including file
    const char* include;   // its one include line
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"engine/a.cpp", "#include \"devices/volid/b.h\"", true},
      {"engine/a.cpp", "#include \"foundation/posix/b.h\"", true},
      {"devices/maps/a.cpp", "#include \"devices/driver/b.h\"", true},
      {"fs/ext/a.cpp", "#include \"engine/b.h\"", true},
      {"fs/ext/a.cpp", "#include <orvik/error.h>", true},
      {"foundation/common/a.cpp", "#include \"foundation/files/b.h\"", false},
      {"foundation/posix/a.h", "#include <orvik/maps.h>", false},
      {"devices/driver/a.cpp", "#include \"devices/maps/b.h\"", false},
      {"devices/volid/a.cpp", "#include \"devices/probe/b.h\"", false},
      {"devices/probe/a.cpp", "  #  include \"engine/b.h\"", false},
      {"devices/maps/a.cpp", "#include <orvik/engine.h>", false},
      {"engine/a.h", "#include \"fs/ext/b.h\"", false},
      {"fs/ext/a.cpp", "#include \"devices/volid/b.h\"", false},
      {"fs/ext/a.cpp", "#include <orvik/simple_disk.h>", false},
      {"fs/fat/a.cpp", "#include \"fs/ext/b.h\"", false},
      {"include/orvik/error.h", "#include <orvik/engine.h>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.include);
    ScratchDir tree;
    Put(tree.path(), c.file, std::string("// one line\n") + c.include + "\n");
    const orvik_test::ToolResult r = RunTool({ORVIK_PYTHON, kScript, tree.path()});
    if (c.allowed) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(std::string(c.file) + ":2: includes "), std::string::npos) << r.err;
    }
  }
}

}  // namespace
