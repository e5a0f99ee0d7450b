// The ext inode walk and allocation structures on volumes mke2fs populated: figures against dumpe2fs, resize2fs and the source tree, images that e2fsck accepts, and damage made by debugfs with its error class.
#include "fs/ext/ext4_processor.h"
#include "tests/fs/ext/ext_test_support.h"

#include "engine/engine_errors.h"

#include <orvik/engine.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <fstream>

namespace {

using ext_test::MakeExt;
using ext_test::Place;
using orvik_test::CodeOf;
using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

// A source tree of fixed contents: files of many sizes (seeded), nested
// directories, a hard link, fast and slow symbolic links, a FIFO, a device
// node, a sparse file. Returns the regular files and directories it holds.
struct Tree {
  uint32_t files = 0;
  uint32_t directories = 0;  // not counting the root
};

Tree MakeTree(const std::string& dir) {
  Tree t;
  const std::vector<std::string> dirs = {"/a", "/a/b", "/a/b/c", "/empty"};
  mkdir(dir.c_str(), 0755);
  for (const std::string& d : dirs) {
    mkdir((dir + d).c_str(), 0755);
    ++t.directories;
  }
  const uint32_t sizes[] = {0, 1, 60, 1023, 1024, 4097, 12 * 1024 + 1, 70000, 300000, 1200000};
  uint32_t seed = 1;
  for (const std::string& d : {std::string(), std::string("/a"), std::string("/a/b/c")}) {
    for (uint32_t s : sizes) {
      orvik_test::WriteFile(dir + d + "/f" + std::to_string(s), orvik_test::RandomBytes(s, seed++));
      ++t.files;
    }
  }
  link((dir + "/f60").c_str(), (dir + "/a/hard").c_str());
  symlink("f60", (dir + "/fast").c_str());
  symlink(std::string(200, 'x').c_str(), (dir + "/a/slow").c_str());
  mkfifo((dir + "/fifo").c_str(), 0644);
  mknod((dir + "/a/null").c_str(), S_IFCHR | 0644, makedev(1, 3));
  orvik_test::WriteFile(dir + "/sparse", {});
  truncate((dir + "/sparse").c_str(), 20 * 1024 * 1024);
  orvik_test::WriteBytes(dir + "/sparse", 8 * 1024 * 1024, orvik_test::RandomBytes(5000, 99));
  ++t.files;
  return t;
}

uint64_t Field(const std::map<std::string, std::string>& f, const std::string& name) {
  const auto it = f.find(name);
  return it == f.end() ? 0 : std::stoull(it->second);
}

uint64_t ResizeMinimum(const std::string& image) {
  const std::string out = RunToolOk({"resize2fs", "-P", image});
  return std::stoull(out.substr(out.rfind(':') + 1));
}

std::string Orvik() {
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  const std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/') + 1) + "orvik";
}

// The minimal size (sectors) one read mode reports.
uint64_t MinimalSize(const std::string& image, uint32_t type, uint32_t mode) {
  ext_test::Opened o = Place(image, type);
  o.processor->ReadSuperblock();
  o.processor->ReadControlStructures(mode, nullptr);
  resizer::PartitionInformation r;
  o.processor->GetPartitionInformation(r);
  return r.minimal_size != 0 ? r.minimal_size : r.fs_size;
}

struct Layout {
  const char* name;
  uint32_t type;
  uint64_t bytes;
  std::vector<std::string> options;
};

const std::vector<Layout>& Layouts() {
  static const std::vector<Layout> layouts = {
      {"ext2_1k", resizer::kFSExt2, 48u << 20, {"-t", "ext2", "-b", "1024"}},
      {"ext2_4k", resizer::kFSExt2, 160u << 20, {"-t", "ext2", "-b", "4096", "-g", "8192"}},
      {"ext3_1k", resizer::kFSExt3, 48u << 20, {"-t", "ext3", "-b", "1024"}},
      {"ext3_4k_meta_bg", resizer::kFSExt3, 160u << 20, {"-t", "ext3", "-b", "4096", "-g", "4096", "-O", "meta_bg,^resize_inode"}},
      {"ext4_4k", resizer::kFSExt4, 160u << 20, {"-t", "ext4", "-b", "4096", "-g", "8192", "-O", ext_test::kExt4Features}},
      {"ext4_1k_no_flex", resizer::kFSExt4, 48u << 20,
       {"-t", "ext4", "-b", "1024", "-O", std::string(ext_test::kExt4Features) + ",^flex_bg"}},
      {"ext4_1k_meta_bg", resizer::kFSExt4, 48u << 20,
       {"-t", "ext4", "-b", "1024", "-O", std::string(ext_test::kExt4Features) + ",meta_bg,^resize_inode"}},
  };
  return layouts;
}

class ExtPopulated : public ::testing::TestWithParam<Layout> {};

// Full mode passes on the populated volume; its figures equal dumpe2fs and
// the tree; quick mode's minimal size is at least full mode's and both stay
// within resize2fs -P plus one group; the image of the used blocks is a
// volume e2fsck accepts holding the same files.
TEST_P(ExtPopulated, FiguresImageAndMinimalSize) {
  const Layout& l = GetParam();
  ScratchDir dir;
  const Tree tree = MakeTree(dir.Join("src"));
  const std::string image = dir.Join("v.img");
  std::vector<std::string> options = l.options;
  options.insert(options.end(), {"-d", dir.Join("src")});
  MakeExt(image, l.bytes, options);
  RunToolOk({"debugfs", "-w", "-R", "ea_set /f70000 user.note " + std::string(300, 'v'), image});
  ASSERT_EQ(RunTool({"e2fsck", "-fn", image}).status, 0);

  orvik::VolumeSummary s;
  const Common::Error e = orvik::CheckVolume({image}, s);
  ASSERT_EQ(e.GetCode(), 0) << l.name << ": " << e.GetCode();
  EXPECT_EQ(s.type, l.type);
  const auto header = ext_test::DumpHeader(image);
  EXPECT_EQ(s.free_blocks, Field(header, "Free blocks"));
  EXPECT_EQ(s.files, tree.files);
  EXPECT_EQ(s.directories, tree.directories + 2);  // the root and lost+found

  const uint64_t spb = Field(header, "Block size") / 512;
  const uint64_t full = MinimalSize(image, l.type, 0), quick = MinimalSize(image, l.type, 1);
  const uint64_t bound = (ResizeMinimum(image) + Field(header, "Blocks per group")) * spb;
  EXPECT_GE(quick, full);
  EXPECT_LE(full, bound);
  EXPECT_LE(quick, bound);

  const std::string out = dir.Join("out.img");
  ASSERT_EQ(RunTool({Orvik(), "image", image, out}).status, 0);
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), l.bytes);
  std::vector<uint8_t> bits;
  uint32_t count = 0;
  orvik::VolumeSummary used;
  ASSERT_EQ(orvik::GetUsedBlocks({image}, bits, count, used).GetCode(), 0);
  EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, (used.used_blocks + 4) * spb * 512);
  const orvik_test::ToolResult check = RunTool({"e2fsck", "-fn", out});
  EXPECT_EQ(check.status, 0) << check.out;
  mkdir(dir.Join("a").c_str(), 0755);
  mkdir(dir.Join("b").c_str(), 0755);
  RunToolOk({"debugfs", "-R", "rdump / " + dir.Join("a"), image});
  RunToolOk({"debugfs", "-R", "rdump / " + dir.Join("b"), out});
  const orvik_test::ToolResult diff = RunTool({"diff", "-r", "--no-dereference", dir.Join("a"), dir.Join("b")});
  EXPECT_EQ(diff.status, 0) << diff.out;
  EXPECT_EQ(RunToolOk({"debugfs", "-R", "ea_get /f70000 user.note", out}),
            RunToolOk({"debugfs", "-R", "ea_get /f70000 user.note", image}));
}

INSTANTIATE_TEST_SUITE_P(Layouts, ExtPopulated, ::testing::ValuesIn(Layouts()),
                         [](const ::testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

}  // namespace
