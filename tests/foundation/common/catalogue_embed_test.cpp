// The catalogue inside the library file: its section, and the load that ends a process without it.
#include "foundation/common/catalogue.h"
#include "support/build_paths.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

const char kSection[] = ".orvik.resources";

// Every library and program of the build sits beside this test program.
using orvik_test::BuildDir;

std::string Built(const std::string& name) { return orvik_test::BuildPath(name); }

// The flags column of the section's line in `readelf -S -W`, "" when the
// section is there without flags, "missing" when it is not there.
std::string SectionFlags(const std::string& file) {
  std::istringstream lines(RunToolOk({"readelf", "-S", "-W", file}));
  std::string line;
  while (std::getline(lines, line)) {
    size_t at = line.find(std::string(kSection) + " ");
    if (at == std::string::npos) continue;
    // Columns after the name: Type Address Off Size ES [Flg] Lk Inf Al.
    std::istringstream fields(line.substr(at + sizeof kSection));
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    return words.size() == 9 ? words[5] : "";
  }
  return "missing";
}

TEST(CatalogueSection, IsInTheLibraryAndTheProgramsButNeverLoaded) {
  for (const std::string& file : {Built("liborvik.so"), Built("test_foundation_common")}) {
    std::string flags = SectionFlags(file);
    EXPECT_NE(flags, "missing") << file;
    EXPECT_EQ(flags.find('A'), std::string::npos) << file << ": flags " << flags;
  }
}

// Runs the load probe on a library file in a child process.
orvik_test::ToolResult Load(const std::string& library) {
  return RunTool({Built("catalogue_load_probe"), library});
}

bool DiedOfAbort(const orvik_test::ToolResult& r) {
  // RunTool gives -1 for a killed child; the library names what failed.
  return r.status == -1 && r.err.find("message catalogue orvik.msg cannot be loaded") != std::string::npos;
}

// A copy of liborvik.so and libresource.so in a scratch folder.
struct LibraryCopy {
  ScratchDir dir;
  std::string library = dir.Join("liborvik.so");
  LibraryCopy() {
    RunToolOk({"cp", Built("liborvik.so"), library});
    RunToolOk({"cp", Built("libresource.so"), dir.Join("libresource.so")});
  }
};

TEST(CatalogueLoad, AnUntouchedCopyLoads) {
  LibraryCopy copy;
  orvik_test::ToolResult r = Load(copy.library);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "loaded\n");
}

TEST(CatalogueLoad, LibraryWithoutItsSectionEndsTheProcess) {
  LibraryCopy copy;
  RunToolOk({"objcopy", std::string("--remove-section=") + kSection, copy.library});
  ASSERT_EQ(SectionFlags(copy.library), "missing");
  EXPECT_TRUE(DiedOfAbort(Load(copy.library)));
}

// A catalogue source of 345 entries of the right kinds.
std::string WriteMessages(const ScratchDir& dir) {
  std::string path = dir.Join("messages.txt");
  std::ofstream text(path);
  for (unsigned i = 0; i < Common::kCatalogueEntryCount; ++i) {
    text << i << (Common::IsCatalogueAnsiEntry(i) ? " a word" : " u Text ") << i << "\n";
  }
  return path;
}

TEST(CatalogueLoad, CatalogueWithAWrongCountEndsTheProcess) {
  for (const char* count : {"344", "1"}) {
    LibraryCopy copy;
    const std::string zip = copy.dir.Join("short.zip");
    RunToolOk({Built("make_catalogue"), "--count", count, WriteMessages(copy.dir), copy.dir.Join("short.msg"), zip});
    RunToolOk({"objcopy", std::string("--update-section=") + kSection + "=" + zip, copy.library});
    EXPECT_TRUE(DiedOfAbort(Load(copy.library))) << count;
  }
}

TEST(CatalogueLoad, LibraryWithoutTheResourceLibraryBesideItEndsTheProcess) {
  LibraryCopy copy;
  RunToolOk({"rm", copy.dir.Join("libresource.so")});
  // The copy in the build folder is not used: the library looks only beside itself.
  EXPECT_TRUE(DiedOfAbort(RunTool({"env", "LD_LIBRARY_PATH=" + BuildDir(), Built("catalogue_load_probe"),
                                   copy.library})));
}

TEST(CatalogueLoad, LibraryLoadsWithoutReadingItsCatalogueUntilATextIsAskedFor) {
  // Without the resource library beside it the catalogue cannot be read: a
  // process that asks for no text runs to its end, the first text ends it.
  LibraryCopy copy;
  RunToolOk({"rm", copy.dir.Join("libresource.so")});
  orvik_test::ToolResult r = RunTool({Built("catalogue_load_probe"), copy.library, "--no-text"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "loaded\n");
  EXPECT_TRUE(DiedOfAbort(Load(copy.library)));
}

TEST(CatalogueLoad, ALibraryLoadedByARelativeNameReadsItsOwnFolderAfterAChangeOfFolder) {
  // The catalogue is read at the first text, after the process has left the
  // folder the library's relative name was given in: it is still read from
  // the library's own file, and the resource library from beside it.
  LibraryCopy copy;
  orvik_test::ToolResult r = RunTool({"env", "-C", copy.dir.path(), Built("catalogue_load_probe"), "./liborvik.so",
                                      "--chdir", "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "loaded\n");
}

TEST(CatalogueLoad, ALibraryReplacedOnDiskReadsTheCatalogueOfTheFileItWasLoadedFrom) {
  // An upgrade puts a new file in the library's place while a process runs:
  // the first text still comes from the catalogue the running code was built
  // with (the new file's, of another count, would end the process).
  LibraryCopy copy;
  const std::string zip = copy.dir.Join("short.zip");
  const std::string other = copy.dir.Join("other.so");
  RunToolOk({Built("make_catalogue"), "--count", "344", WriteMessages(copy.dir), copy.dir.Join("short.msg"), zip});
  RunToolOk({"cp", copy.library, other});
  RunToolOk({"objcopy", std::string("--update-section=") + kSection + "=" + zip, other});
  orvik_test::ToolResult r = RunTool({Built("catalogue_load_probe"), copy.library, "--replace-with", other});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "loaded\n");
}

TEST(CatalogueLoad, SearchPathCannotReplaceTheResourceLibrary) {
  // A program linked to liborvik.so, with its libraries beside it, started
  // with a search path that offers another "libresource.so" first: the
  // library still loads the one beside itself.
  ScratchDir app;
  ScratchDir decoy;
  for (const char* name : {"libresource.so", "catalogue_shared_probe"}) {
    RunToolOk({"cp", Built(name), app.Join(name)});
  }
  // The program asks for the library by its soname.
  RunToolOk({"cp", Built("liborvik.so"), app.Join("liborvik.so.0")});
  RunToolOk({"cp", Built("liborvik.so"), decoy.Join("libresource.so")});
  orvik_test::ToolResult r =
      RunTool({"env", "LD_LIBRARY_PATH=" + decoy.path(), app.Join("catalogue_shared_probe"), "135"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "The specified file does not exist.");
}

TEST(CatalogueLoad, LibraryInAFolderWithANonAsciiNameLoads) {
  ScratchDir scratch;
  const std::string app = scratch.Join("r\xc3\xa9pertoire \xe2\x82\xac");
  RunToolOk({"mkdir", app});
  for (const char* name : {"libresource.so", "catalogue_shared_probe"}) {
    RunToolOk({"cp", Built(name), app + "/" + name});
  }
  RunToolOk({"cp", Built("liborvik.so"), app + "/liborvik.so.0"});
  orvik_test::ToolResult r = RunTool({app + "/catalogue_shared_probe", "118"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "The end of the file has been reached.");
}

TEST(CatalogueShared, ErrorFromTheCatalogueKeepsItsAddressAndACopyIsCopied) {
  orvik_test::ToolResult r = RunTool({Built("catalogue_shared_probe"), "135"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "The specified file does not exist.\ncatalogue\ncopied\n");
}

TEST(CatalogueShared, DriverPrintsCatalogueTexts) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"135", "The specified file does not exist.\n"},
      {"26", "windows-850\n"},
      {"0", "Message 0.\n"},
  };
  for (const auto& [index, text] : table) {
    orvik_test::ToolResult r = RunTool({Built("orvik"), "message", index});
    EXPECT_EQ(r.status, 0) << index << r.err;
    EXPECT_EQ(r.out, text) << index;
  }
  for (const char* bad : {"345", "-1", "x"}) {
    orvik_test::ToolResult r = RunTool({Built("orvik"), "message", bad});
    EXPECT_NE(r.status, 0) << bad;
    EXPECT_EQ(r.out, "") << bad;
  }
}

}  // namespace
