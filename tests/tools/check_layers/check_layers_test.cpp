// The include check between the library's layers: the real tree passes, a wrong-way include (direct or through headers) and an unlisted public header fail with their place named.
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
      // The sector-device interface lives beside the error value.
      {"fs/ext/a.cpp", "#include <orvik/simple_disk.h>", true},
      {"fs/ext/a.cpp", "#include <orvik/unix_vol_id.h>", false},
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

// Trees of a few files: what a file reaches through the headers it includes
// counts as much as what it includes itself, and every public header must be
// given its layer.
TEST(LayerCheck, WhatHeadersExposeAndUnlistedPublicHeadersCount) {
  struct File {
    const char* path;
    const char* text;
  };
  struct Case {
    const char* what;
    std::vector<File> files;
    const char* fault;  // a part of the report; null: the tree passes
  };
  const std::vector<Case> cases = {
      {"a public header missing from the table",
       {{"include/orvik/new_api.h", "#pragma once\n"}},
       "include/orvik/new_api.h:1: public header missing from PUBLIC_HEADER_LAYERS"},
      {"a family reaching devices/ through an engine header",
       {{"devices/volid/disk.h", "#pragma once\n"},
        {"engine/processor.h", "#pragma once\n#include \"devices/volid/disk.h\"\n"},
        {"fs/ext/a.cpp", "// one line\n#include \"engine/processor.h\"\n"}},
       "fs/ext/a.cpp:2: includes \"engine/processor.h\", which reaches devices/volid/disk.h (layer devices/volid) "
       "through engine/processor.h:2"},
      {"a family reaching a public device header through its own header and an engine header",
       {{"include/orvik/unix_vol_id.h", "#pragma once\n"},
        {"engine/processor.h", "#include <orvik/unix_vol_id.h>\n"},
        {"fs/ext/b.h", "#include \"engine/processor.h\"\n"},
        {"fs/ext/a.cpp", "// one line\n#include \"fs/ext/b.h\"\n"}},
       "fs/ext/a.cpp:2: includes \"fs/ext/b.h\", which reaches include/orvik/unix_vol_id.h (layer devices/driver) "
       "through engine/processor.h:1"},
      {"a family reaching the sector device through the processor header",
       {{"include/orvik/error.h", "#pragma once\n"},
        {"include/orvik/simple_disk.h", "#include <orvik/error.h>\n"},
        {"engine/fs_processor.h", "#include <orvik/simple_disk.h>\n"},
        {"fs/ext/a.cpp", "#include \"engine/fs_processor.h\"\n"}},
       nullptr},
      {"the engine reaching devices/ through its own header",
       {{"devices/volid/disk.h", "#pragma once\n"},
        {"engine/b.h", "#include \"devices/volid/disk.h\"\n"},
        {"engine/a.cpp", "#include \"engine/b.h\"\n"}},
       nullptr},
      {"headers that include each other",
       {{"engine/a.h", "#include \"engine/b.h\"\n"}, {"engine/b.h", "#include \"engine/a.h\"\n"},
        {"fs/fat/a.cpp", "#include \"engine/a.h\"\n"}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir tree;
    for (const File& f : c.files) Put(tree.path(), f.path, f.text);
    const orvik_test::ToolResult r = RunTool({ORVIK_PYTHON, kScript, tree.path()});
    if (c.fault == nullptr) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(c.fault), std::string::npos) << r.err;
    }
  }
}

}  // namespace
