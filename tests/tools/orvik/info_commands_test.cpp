// The orvik program's version and message commands, the first lines tools/demo.sh shows.
#include "support/build_paths.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include <orvik/version.h>

namespace {

using orvik_test::RunTool;

std::string Orvik() { return orvik_test::BuildPath("orvik"); }

TEST(OrvikInfoCommandsTest, VersionAndCatalogueTexts) {
  const orvik_test::ToolResult version = RunTool({Orvik(), "version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("liborvik ") + orvik::GetLibraryVersion() + "\n");
  unsigned major = 0, minor = 0, patch = 0;
  EXPECT_EQ(std::sscanf(version.out.c_str(), "liborvik %u.%u.%u", &major, &minor, &patch), 3) << version.out;

  const struct {
    std::string index;
    int status;
    std::string out;
  } cases[] = {
      {"135", 0, "The specified file does not exist.\n"},
      {"26", 0, "windows-850\n"},  // an 8-bit entry
      {"345", 1, ""},              // one past the last entry
      {"x1", 2, ""},
  };
  for (const auto& c : cases) {
    const orvik_test::ToolResult r = RunTool({Orvik(), "message", c.index});
    EXPECT_EQ(r.status, c.status) << c.index;
    EXPECT_EQ(r.out, c.out) << c.index;
  }
}

}  // namespace
