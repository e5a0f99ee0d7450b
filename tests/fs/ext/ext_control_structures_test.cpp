// The ext inode walk and allocation structures on volumes mke2fs populated: figures against dumpe2fs, resize2fs and the source tree, images that e2fsck accepts, and damage made by debugfs with its error class.
#include "fs/ext/ext4_processor.h"
#include "tests/fs/ext/ext_test_support.h"

#include "engine/engine_errors.h"

#include <orvik/engine.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <functional>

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
  // Regular files by inode, so 30 sized ones plus /sparse and /islands; the hard link, symbolic
  // links, FIFO and device are left out. It must equal the file figure of the check.
  uint32_t files = 0;
  uint32_t directories = 0;  // not counting the root
};

Tree MakeTree(const std::string& dir) {
  Tree t;
  // Parents stand before their children, because mkdir creates one level at a time.
  const std::vector<std::string> dirs = {"/a", "/a/b", "/a/b/c", "/empty"};
  mkdir(dir.c_str(), 0755);
  for (const std::string& d : dirs) {
    mkdir((dir + d).c_str(), 0755);
    ++t.directories;
  }
  // The sizes sit around limits of the layout: 60 bytes is the inode's block area, 1023 and 1024
  // the edge of a 1 KiB block, 12 * 1024 + 1 the first byte past the direct blocks. 300000 bytes
  // take 293 such blocks, more than 12 + 256, and so need a double-indirect block.
  const uint32_t sizes[] = {0, 1, 60, 1023, 1024, 4097, 12 * 1024 + 1, 70000, 300000, 1200000};
  uint32_t seed = 1;
  for (const std::string& d : {std::string(), std::string("/a"), std::string("/a/b/c")}) {
    for (uint32_t s : sizes) {
      // The seed moves on with every file, so files with the same name in different directories
      // differ in content and a mix-up shows in the diff.
      orvik_test::WriteFile(dir + d + "/f" + std::to_string(s), orvik_test::RandomBytes(s, seed++));
      ++t.files;
    }
  }
  // This gives /f60 a link count of 2, which the link count damages below rely on when they set 3
  // and 1. It adds no file to the count.
  link((dir + "/f60").c_str(), (dir + "/a/hard").c_str());
  // A target of up to 59 characters is kept inside the inode; the 200 characters of the next link
  // need a data block.
  symlink("f60", (dir + "/fast").c_str());
  symlink(std::string(200, 'x').c_str(), (dir + "/a/slow").c_str());
  mkfifo((dir + "/fifo").c_str(), 0644);
  // Making a character device needs privilege on Linux; no figure the tests compare counts this
  // node.
  mknod((dir + "/a/null").c_str(), S_IFCHR | 0644, makedev(1, 3));
  orvik_test::WriteFile(dir + "/sparse", {});
  // The file is 20 MiB long with only 5000 bytes of data at 8 MiB, so it has a hole both before
  // and after the data.
  truncate((dir + "/sparse").c_str(), 20 * 1024 * 1024);
  orvik_test::WriteBytes(dir + "/sparse", 8 * 1024 * 1024, orvik_test::RandomBytes(5000, 99));
  ++t.files;
  // Eight islands: an extent tree of depth 1 on ext4.
  orvik_test::WriteFile(dir + "/islands", {});
  // The pieces are 4 KiB long and 64 KiB apart, so they cannot merge, and eight extents are more
  // than the four that fit in the inode.
  for (uint32_t k = 0; k < 8; ++k) orvik_test::WriteBytes(dir + "/islands", k * 65536, orvik_test::RandomBytes(4096, 200 + k));
  ++t.files;
  return t;
}

// An absent field reads as 0, which suits fields dumpe2fs prints only for some volumes, such as
// the reserved GDT blocks. Text after the digits is ignored.
uint64_t Field(const std::map<std::string, std::string>& f, const std::string& name) {
  const auto it = f.find(name);
  return it == f.end() ? 0 : std::stoull(it->second);
}

// resize2fs prints the estimate after the last colon of its output, in file system blocks and not
// in sectors.
uint64_t ResizeMinimum(const std::string& image) {
  const std::string out = RunToolOk({"resize2fs", "-P", image});
  return std::stoull(out.substr(out.rfind(':') + 1));
}

// The orvik program is expected beside the test binary: /build/some_test leads to /build/orvik. If
// the link cannot be read the path is empty and the bare name "orvik" remains.
std::string Orvik() {
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  const std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/') + 1) + "orvik";
}

// The minimal size (sectors) one read mode reports.
uint64_t MinimalSize(const std::string& image, uint32_t type, uint32_t mode) {
  // A new processor is opened for every call, so the figures of one mode cannot carry over into
  // the other.
  ext_test::Opened o = Place(image, type);
  o.processor->ReadSuperblock();
  o.processor->ReadControlStructures(mode, nullptr);
  resizer::PartitionInformation r;
  o.processor->GetPartitionInformation(r);
  // A minimal size of 0 is taken as no figure, and the full file system size stands in for it.
  return r.minimal_size != 0 ? r.minimal_size : r.fs_size;
}

struct Layout {
  // Used as the suffix of the test name, so it may hold only letters, digits and underscores.
  const char* name;
  uint32_t type;
  uint64_t bytes;
  std::vector<std::string> options;
};

const std::vector<Layout>& Layouts() {
  // Every layout has several block groups, which the check of group 1's superblock copy needs: 48
  // MiB of 1 KiB blocks make 6 groups of 8192, and 160 MiB of 4 KiB blocks make 5 groups of 8192
  // or 10 of 4096.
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
      // Descriptor checksums with uninitialised groups, flex groups of 16 and 4, both descriptor widths.
      {"ext4_1k_uninit_bg_32bit", resizer::kFSExt4, 48u << 20,
       {"-t", "ext4", "-b", "1024", "-O", std::string(ext_test::kExt4Features) + ",^64bit,uninit_bg"}},
      {"ext4_4k_uninit_bg_flex4", resizer::kFSExt4, 160u << 20,
       {"-t", "ext4", "-b", "4096", "-g", "4096", "-G", "4", "-O", std::string(ext_test::kExt4Features) + ",uninit_bg"}},
  };
  return layouts;
}


// The blocks a backup leaves out, from dumpe2fs: the superblock, descriptor
// and reserved descriptor copies of groups 1 and up, the inode bitmap and
// table of groups with uninitialised inodes, the metadata lying in groups
// with uninitialised block bitmaps.
uint64_t CountExcludedBlocks(const std::string& image) {
  std::istringstream in(RunToolOk({"dumpe2fs", image}));
  // Sets, because a block can qualify under more than one rule and must count once. The metadata
  // of all groups is collected first, since with flex_bg a group's bitmaps and tables may lie
  // inside another group.
  std::set<uint64_t> excluded, metadata;
  std::vector<std::pair<uint64_t, uint64_t>> uninit_groups;
  std::string line;
  // Stays -1 through the header, before the first group line, so nothing there can count as
  // belonging to group 1 or up.
  int64_t group = -1;
  bool inode_uninit = false;
  // Reads "a-b" or a single number after the key: "Reserved GDT blocks at 3-258" gives 3 and 258,
  // and "superblock at 1, ..." gives 1 and 1. Without the key it returns false and leaves both
  // outputs unset.
  auto range = [](const std::string& l, const std::string& key, uint64_t& a, uint64_t& b) {
    const size_t at = l.find(key);
    if (at == std::string::npos) return false;
    size_t used = 0;
    a = std::stoull(l.substr(at + key.size()), &used);
    const std::string rest = l.substr(at + key.size() + used);
    b = !rest.empty() && rest[0] == '-' ? std::stoull(rest.substr(1)) : a;
    return true;
  };
  while (std::getline(in, line)) {
    // The digit test tells a line such as "Group 3: (Blocks ..." from header fields that also
    // start with "Group ", for instance the descriptor size.
    if (line.rfind("Group ", 0) == 0 && line.size() > 6 && std::isdigit(static_cast<unsigned char>(line[6]))) {
      group = std::stoll(line.substr(6));
      inode_uninit = line.find("INODE_UNINIT") != std::string::npos;
      uint64_t a, b;
      // Only the block range is noted here; which metadata lies in it is known once all the lines
      // have been read.
      if (line.find("BLOCK_UNINIT") != std::string::npos && range(line, "(Blocks ", a, b)) uninit_groups.push_back({a, b});
      continue;
    }
    uint64_t a, b;
    for (const char* key : {"superblock at ", "Group descriptors at ", "Group descriptor at ", "Reserved GDT blocks at "}) {
      if (!range(line, key, a, b)) continue;
      for (uint64_t k = a; k <= b; ++k) {
        metadata.insert(k);
        // Group 0 holds the primary copies, which a backup keeps, so they go into the metadata set
        // only.
        if (group >= 1) excluded.insert(k);
      }
    }
    for (const char* key : {"Block bitmap at ", "Inode bitmap at ", "Inode table at "}) {
      if (!range(line, key, a, b)) continue;
      for (uint64_t k = a; k <= b; ++k) {
        metadata.insert(k);
        // An uninitialised inode area leaves out the inode bitmap and table but not the block
        // bitmap, which can still be left out by the pass over uninitialised block groups below.
        if (group >= 1 && inode_uninit && std::string(key) != "Block bitmap at ") excluded.insert(k);
      }
    }
  }
  // This pass has no exception for group 0: what decides is where a metadata block lies, not which
  // group it serves.
  for (const auto& g : uninit_groups)
    for (uint64_t k : metadata)
      if (k >= g.first && k <= g.second) excluded.insert(k);
  return excluded.size();
}

// partclone's blocks in use (partclone.ext4 -c of the volume, then partclone.info).
uint64_t PartcloneUsedBlocks(const std::string& image, const std::string& scratch) {
  const std::string out = scratch + "/pc.img";
  RunToolOk({"partclone.ext4", "-q", "-c", "-a0", "-s", image, "-O", out, "-L", scratch + "/pc.log"});
  // Both output streams are joined, so the figure is found whichever one partclone.info prints it
  // on.
  const std::string info = RunTool({"partclone.info", out}).err + RunTool({"partclone.info", out}).out;
  const size_t at = info.find("Space in use:");
  // A missing line gives 0, which cannot equal the caller's sum for a populated volume, so the
  // comparison fails rather than passing unnoticed.
  if (at == std::string::npos) return 0;
  // The line gives a readable size first and the block count after the equals sign, and the count
  // is what is compared.
  const size_t eq = info.find('=', at);
  return std::stoull(info.substr(eq + 1));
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
  // A value of 300 bytes does not fit in the spare room of a 128- or 256-byte inode, so the
  // attribute gets a block of its own that the walk has to count and the image has to carry.
  RunToolOk({"debugfs", "-w", "-R", "ea_set /f70000 user.note " + std::string(300, 'v'), image});
  // The volume must be in order before it is judged; otherwise a later failure could come from
  // mke2fs or debugfs.
  ASSERT_EQ(RunTool({"e2fsck", "-fn", image}).status, 0);

  orvik::VolumeSummary s;
  const Common::Error e = orvik::CheckVolume({image}, s);
  ASSERT_EQ(e.GetCode(), 0) << l.name << ": " << e.GetCode();
  EXPECT_EQ(s.type, l.type);
  const auto header = ext_test::DumpHeader(image);
  EXPECT_EQ(s.free_blocks, Field(header, "Free blocks"));
  EXPECT_EQ(s.files, tree.files);
  EXPECT_EQ(s.directories, tree.directories + 2);  // the root and lost+found

  // Sectors per block, 2 for 1 KiB and 8 for 4 KiB. The minimal sizes are in sectors while
  // resize2fs and dumpe2fs count blocks, so the bound is converted.
  const uint64_t spb = Field(header, "Block size") / 512;
  const uint64_t full = MinimalSize(image, l.type, 0), quick = MinimalSize(image, l.type, 1);
  const uint64_t bound = (ResizeMinimum(image) + Field(header, "Blocks per group")) * spb;
  // Quick mode may overestimate but must not promise a smaller volume than full mode finds
  // possible.
  EXPECT_GE(quick, full);
  EXPECT_LE(full, bound);
  EXPECT_LE(quick, bound);

  const std::string out = dir.Join("out.img");
  ASSERT_EQ(RunTool({Orvik(), "image", image, out}).status, 0);
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // The image has the volume's full length; its unused blocks are holes, which the bound on
  // allocated space below tests.
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), l.bytes);
  std::vector<uint8_t> bits;
  uint32_t count = 0;
  orvik::VolumeSummary used;
  ASSERT_EQ(orvik::GetUsedBlocks({image}, bits, count, used).GetCode(), 0);
  // st_blocks counts units of 512 bytes whatever the file system, and spb * 512 is the volume's
  // block size. Four blocks of slack are allowed above the used ones.
  EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, (used.used_blocks + 4) * spb * 512);
  // partclone copies what the on-disk bitmaps mark; the difference is the
  // blocks the finishing step rebuilds.
  if (orvik_test::HaveTool("partclone.ext4")) {
    EXPECT_EQ(used.used_blocks + CountExcludedBlocks(image), PartcloneUsedBlocks(image, dir.path()));
  }
  const orvik_test::ToolResult check = RunTool({"e2fsck", "-fn", out});
  EXPECT_EQ(check.status, 0) << check.out;
  // The finishing step wrote group 1's superblock copy, which the used blocks
  // leave out: magic 0xEF53 at byte 56, its group number at byte 90.
  {
    const uint64_t block_size = Field(header, "Block size");
    // Group 1 begins right after group 0, and its copy starts at the first byte of the group. With
    // 1 KiB blocks that is block 1 + 8192 = 8193, byte 8389632; with 4 KiB blocks the first block
    // is 0.
    const uint64_t copy_at = (Field(header, "First block") + Field(header, "Blocks per group")) * block_size;
    std::vector<uint8_t> sb(1024);
    FILE* f = fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseeko(f, static_cast<off_t>(copy_at), SEEK_SET), 0);
    ASSERT_EQ(fread(sb.data(), 1, sb.size(), f), sb.size());
    fclose(f);
    EXPECT_EQ(sb[56] | (sb[57] << 8), 0xEF53) << l.name << ": no superblock copy in group 1 of the image";
    EXPECT_EQ(sb[90] | (sb[91] << 8), 1) << l.name;
  }
  mkdir(dir.Join("a").c_str(), 0755);
  mkdir(dir.Join("b").c_str(), 0755);
  RunToolOk({"debugfs", "-R", "rdump / " + dir.Join("a"), image});
  RunToolOk({"debugfs", "-R", "rdump / " + dir.Join("b"), out});
  // Links are compared by their targets and not followed, so the 200-character link with no file
  // behind it can be compared too.
  const orvik_test::ToolResult diff = RunTool({"diff", "-r", "--no-dereference", dir.Join("a"), dir.Join("b")});
  EXPECT_EQ(diff.status, 0) << diff.out;
  // The diff compares names and contents but no extended attributes, so the one set above is
  // compared on its own.
  EXPECT_EQ(RunToolOk({"debugfs", "-R", "ea_get /f70000 user.note", out}),
            RunToolOk({"debugfs", "-R", "ea_get /f70000 user.note", image}));
}

INSTANTIATE_TEST_SUITE_P(Layouts, ExtPopulated, ::testing::ValuesIn(Layouts()),
                         [](const ::testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// ---- damage made by debugfs or by patching one field, and its error class ----

uint32_t Number(const std::string& text, const std::string& after) {
  // Gives the decimal number right after the label, so "(IND):8221" yields 8221, and 0 when the
  // label is absent.
  const size_t at = text.find(after);
  if (at == std::string::npos) return 0;
  return static_cast<uint32_t>(std::stoul(text.substr(at + after.size())));
}

uint32_t Bmap(const std::string& image, const std::string& path, uint32_t n) {
  return static_cast<uint32_t>(std::stoul(RunToolOk({"debugfs", "-R", "bmap " + path + " " + std::to_string(n), image})));
}

// The byte offset of an inode in the image.
uint64_t InodeOffset(const std::string& image, const std::string& path, uint32_t block_size) {
  // debugfs prints the block in decimal and the offset within it in hexadecimal: block 265 and
  // offset 0x0180 with 1 KiB blocks give 265 * 1024 + 384 = 271744.
  const std::string out = RunToolOk({"debugfs", "-R", "imap " + path, image});
  const uint32_t block = Number(out, "located at block ");
  const uint32_t offset = static_cast<uint32_t>(std::stoul(out.substr(out.find("offset ") + 7), nullptr, 16));
  return uint64_t{block} * block_size + offset;
}

// Writes the value low byte first, the byte order of ext structures: 2048 in two bytes becomes 00
// 08.
void Put(const std::string& image, uint64_t at, uint32_t value, size_t bytes) {
  std::vector<uint8_t> b(bytes);
  for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  orvik_test::WriteBytes(image, at, b);
}

struct Damage {
  const char* name;
  bool ext4;
  // The class orvik check must report, or 0 for a volume that has to pass.
  int code;
  // False where e2fsck tolerates the damage, so that its verdict is not required for that row.
  bool e2fsck_sees_it;
  // Damages the 1 KiB-block volume.
  std::function<void(const std::string& image)> apply;
};

// Must match the -b 1024 of both volumes CheckGivesTheClass makes, as the patches turn block
// numbers into byte offsets with it.
constexpr uint32_t kBs = 1024;

const std::vector<Damage>& Damages() {
  using resizer::kCorruptAttributeListCode;
  static const std::vector<Damage> damages = {
      {"undamaged", false, 0, true, [](const std::string&) {}},
      {"undamaged_ext4", true, 0, true, [](const std::string&) {}},
      {"block_claimed_twice", false, resizer::kInvalidBlockListCode, true,
       [](const std::string& i) {
         // /f1024 has a single block, and after this its pointer names the first block of /f4097,
         // so two inodes claim the same block.
         ext_test::Debugfs(i, "sif /f1024 block[0] " + std::to_string(Bmap(i, "/f4097", 0)) + "\n");
       }},
      {"block_past_the_end", false, resizer::kInvalidBlockListCode, true,
       [](const std::string& i) { ext_test::Debugfs(i, "sif /f1024 block[0] 99999999\n"); }},
      {"indirect_block_points_to_itself", false, resizer::kInvalidBlockListCode, true,
       [](const std::string& i) {
         // /f300000 is long enough to have an indirect block on the ext3 volume. Its first pointer
         // is overwritten with the block's own number, making it both mapping block and data.
         const uint32_t ind = Number(RunToolOk({"debugfs", "-R", "stat /f300000", i}), "(IND):");
         Put(i, uint64_t{ind} * kBs, ind, 4);
       }},
      {"indirect_block_points_to_a_bitmap", false, resizer::kInvalidBlockListCode, true,
       [](const std::string& i) {
         const uint32_t ind = Number(RunToolOk({"debugfs", "-R", "stat /f300000", i}), "(IND):");
         const auto f = ext_test::DumpHeader(i);
         // With 1 KiB blocks the superblock is block 1, the descriptors fill block 2 and the
         // reserved blocks follow, so the first bitmap is at 3 plus their number: 259 when 256 are
         // reserved.
         Put(i, uint64_t{ind} * kBs, 1 + 1 + static_cast<uint32_t>(Field(f, "Reserved GDT blocks")) + 1, 4);
       }},
      {"used_block_clear_in_bitmap", false, resizer::kCorruptBlockBitmapCode, true,
       [](const std::string& i) { ext_test::Debugfs(i, "freeb " + std::to_string(Bmap(i, "/f4097", 0)) + "\n"); }},
      {"reserved_inode_clear_in_bitmap", false, resizer::kCorruptInodeBitmapCode, true,
       [](const std::string& i) { ext_test::Debugfs(i, "freei <7>\n"); }},
      // The last inode lies in a table the image holds as a hole, which the
      // check skips unread only while no inode of it is marked.
      {"zero_inode_in_a_hole_marked_in_use", false, resizer::kCorruptInodeBitmapCode, true,
       [](const std::string& i) {
         // Inode numbers start at 1, so the inode count is itself the number of the last inode.
         const auto f = ext_test::DumpHeader(i);
         ext_test::Debugfs(i, "seti <" + std::to_string(Field(f, "Inode count")) + ">\n");
       }},
      {"entry_names_an_unmarked_inode", false, resizer::kCorruptDirectoryCode, true,
       [](const std::string& i) { ext_test::Debugfs(i, "freei /f60\n"); }},
      {"entry_names_a_free_inode", false, resizer::kCorruptDirectoryCode, true,
       [](const std::string& i) { ext_test::Debugfs(i, "clri /f1\nfreei /f1\n"); }},
      {"dot_names_another_inode", false, resizer::kCorruptDirectoryCode, true,
       [](const std::string& i) { Put(i, uint64_t{Bmap(i, "/a", 0)} * kBs, 2, 4); }},
      {"dotdot_missing", false, resizer::kCorruptDirectoryCode, true,
       [](const std::string& i) { Put(i, uint64_t{Bmap(i, "/a", 0)} * kBs + 12 + 8 + 1, 'x', 1); }},
      {"record_length_10", false, resizer::kCorruptDirectoryCode, true,
       [](const std::string& i) { Put(i, uint64_t{Bmap(i, "/a", 0)} * kBs + 4, 10, 2); }},
      {"record_past_its_block", false, resizer::kCorruptDirectoryCode, true,
       [](const std::string& i) { Put(i, uint64_t{Bmap(i, "/a", 0)} * kBs + 12 + 4, 2048, 2); }},
      {"entry_inode_beyond_the_volume", false, resizer::kCorruptDirectoryCode, true,
       [](const std::string& i) { Put(i, uint64_t{Bmap(i, "/a", 0)} * kBs + 12, 0x7FFFFFFF, 4); }},
      {"name_holds_a_slash", false, resizer::kCorruptDirectoryCode, true,
       [](const std::string& i) { Put(i, uint64_t{Bmap(i, "/a", 0)} * kBs + 24 + 8, '/', 1); }},
      {"links_count_one_too_many", false, resizer::kInconsistentLinkCountCode, true,
       [](const std::string& i) { ext_test::Debugfs(i, "sif /f60 links_count 3\n"); }},
      {"links_count_one_too_few", false, resizer::kInconsistentLinkCountCode, true,
       [](const std::string& i) { ext_test::Debugfs(i, "sif /f60 links_count 1\n"); }},
      {"link_without_bump", false, resizer::kInconsistentLinkCountCode, true,
       [](const std::string& i) { ext_test::Debugfs(i, "ln /f1 /a/extra\n"); }},
      {"directory_of_size_zero", false, resizer::kCorruptInodeCode, true,
       [](const std::string& i) { ext_test::Debugfs(i, "sif /a size 0\n"); }},
      {"block_count_off", false, resizer::kInvalidBlockListCode, true,
       [](const std::string& i) { ext_test::Debugfs(i, "sif /f4097 blocks 2\n"); }},
      {"orphan_chain_loops", false, resizer::kCorruptInodeCode, true,
       [](const std::string& i) {
         const uint32_t a = Number(RunToolOk({"debugfs", "-R", "stat /f0", i}), "Inode: ");
         const uint32_t b = Number(RunToolOk({"debugfs", "-R", "stat /f1", i}), "Inode: ");
         // Both offsets are looked up before anything is patched. Bytes 20-23 of an inode hold the
         // deletion time, which on the orphan list serves as the number of the next orphan.
         const uint64_t at = InodeOffset(i, "/f0", kBs), bt = InodeOffset(i, "/f1", kBs);
         Put(i, at + 20, b, 4);
         Put(i, bt + 20, a, 4);
         // The superblock names /f0 as the head, /f0 leads to /f1 and /f1 back to /f0, so a walk
         // that does not notice repeats would not end.
         ext_test::Debugfs(i, "ssv last_orphan " + std::to_string(a) + "\n");
       }},
      {"orphan_outside_the_inodes", false, resizer::kCorruptInodeCode, false,
       [](const std::string& i) { ext_test::Debugfs(i, "ssv last_orphan 99999999\n"); }},
      {"attribute_entries_overlap", false, kCorruptAttributeListCode, true,
       [](const std::string& i) {
         const uint32_t acl = Number(RunToolOk({"debugfs", "-R", "stat /f70000", i}), "File ACL: ");
         // The second entry (after the 32-byte header and the first entry
         // with its one-byte name) takes the first entry's value offset.
         const std::vector<uint8_t> block = orvik_test::ReadBytes(i, uint64_t{acl} * kBs, kBs);
         // An entry is 16 bytes plus its name, rounded up to a multiple of 4: the one-byte name
         // gives (16 + 1 + 3) & ~3 = 20, so the second entry starts at byte 52.
         const uint32_t first_length = (16 + block[32] + 3) & ~3u;
         // The value offset is at byte 2 of an entry, so bytes 34 and 35 of the first entry are
         // copied to 54 and 55, and both entries then point at the same value.
         orvik_test::WriteBytes(i, uint64_t{acl} * kBs + 32 + first_length + 2, {block[34], block[35]});
       }},
      {"attribute_reference_count_off", false, resizer::kInconsistentLinkCountCode, true,
       [](const std::string& i) {
         const uint32_t acl = Number(RunToolOk({"debugfs", "-R", "stat /f70000", i}), "File ACL: ");
         // Bytes 4-7 of the attribute block hold its reference count; 2 is written although only
         // /f70000 uses the block.
         Put(i, uint64_t{acl} * kBs + 4, 2, 4);
       }},
      {"extent_root_deeper_than_5", true, resizer::kCorruptInodeCode, true,
       [](const std::string& i) { Put(i, InodeOffset(i, "/f300000", kBs) + 40 + 6, 6, 2); }},
      {"extent_node_depth_not_its_parents_minus_one", true, resizer::kCorruptInodeCode, false,
       [](const std::string& i) {
         // /islands has a root of depth 1, so its node must have depth 0. Writing 1 at byte 6 of
         // the node header breaks that rule.
         const uint32_t node = Number(RunToolOk({"debugfs", "-R", "stat /islands", i}), "(ETB0):");
         Put(i, uint64_t{node} * kBs + 6, 1, 2);
       }},
  };
  return damages;
}

class ExtDamaged : public ::testing::TestWithParam<Damage> {};

// Each damage gives its class through orvik check; the undamaged volumes are clean.
TEST_P(ExtDamaged, CheckGivesTheClass) {
  const Damage& d = GetParam();
  ScratchDir dir;
  MakeTree(dir.Join("src"));
  const std::string image = dir.Join("v.img");
  if (d.ext4)
    MakeExt(image, 48u << 20, {"-t", "ext4", "-b", "1024", "-O", ext_test::kExt4Features, "-d", dir.Join("src")});
  else
    MakeExt(image, 48u << 20, {"-t", "ext3", "-b", "1024", "-I", "128", "-d", dir.Join("src")});
  // The ext3 volume has 128-byte inodes with no room for attributes, so these two go to a block of
  // their own, the one the attribute damages find through "File ACL: ".
  ext_test::Debugfs(image, "ea_set /f70000 user.a aaaa\nea_set /f70000 user.b bbbbbbbb\n");
  // Checked before the damage is applied, so that what the check reports afterwards can come only
  // from the damage.
  ASSERT_EQ(RunTool({"e2fsck", "-fn", image}).status, 0);
  d.apply(image);
  // The check runs as a separate program, so its exit status and the error code it prints are
  // tested as well.
  const orvik_test::ToolResult r = RunTool({Orvik(), "check", image});
  if (d.code == 0) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return;
  }
  EXPECT_NE(r.status, 0);
  char code[16];
  // The code is searched for as lower-case hexadecimal with a 0x prefix, in standard output and
  // standard error together.
  std::snprintf(code, sizeof(code), "0x%x", d.code);
  EXPECT_NE((r.out + r.err).find(code), std::string::npos) << d.name << ": " << r.out << r.err;
  // e2fsck clears an out-of-range orphan head quietly and walks extent
  // nodes by their parent's depth; the processor refuses both.
  if (d.e2fsck_sees_it) {
    EXPECT_NE(RunTool({"e2fsck", "-fn", image}).status, 0) << d.name << ": e2fsck finds no fault";
  }
}

INSTANTIATE_TEST_SUITE_P(Damages, ExtDamaged, ::testing::ValuesIn(Damages()),
                         [](const ::testing::TestParamInfo<Damage>& i) { return std::string(i.param.name); });

// An ext2 volume's orphan chain is not processed; an unreferenced block set
// in its bitmap only raises flag 8.
TEST(ExtDamage, Ext2OrphansIgnoredAndUnreferencedBlocksFlagged) {
  ScratchDir dir;
  MakeTree(dir.Join("src"));
  const std::string image = dir.Join("v.img");
  MakeExt(image, 48u << 20, {"-t", "ext2", "-b", "1024", "-d", dir.Join("src")});
  // The same orphan head that makes the check refuse the ext3 volume of orphan_outside_the_inodes;
  // on ext2 it must have no effect.
  ext_test::Debugfs(image, "ssv last_orphan 99999999\n");
  ext_test::Opened o = Place(image, resizer::kFSExt2);
  o.processor->ReadSuperblock();
  EXPECT_EQ(CodeOf([&] { o.processor->ReadControlStructures(0, nullptr); }), 0);
  resizer::PartitionInformation r;
  o.processor->GetPartitionInformation(r);
  EXPECT_EQ(r.flags & 8u, 0u);

  // The volume has 49152 blocks, so block 40000 exists; setb marks it in use without any file
  // owning it.
  ext_test::Debugfs(image, "ssv last_orphan 0\nsetb 40000\n");
  // debugfs has changed the image since the first processor read it, so a second one is opened to
  // read the structures anew.
  ext_test::Opened p = Place(image, resizer::kFSExt2);
  p.processor->ReadSuperblock();
  EXPECT_EQ(CodeOf([&] { p.processor->ReadControlStructures(0, nullptr); }), 0);
  p.processor->GetPartitionInformation(r);
  // Flag 8 comes with error code 0: a block marked but not referenced is reported without refusing
  // the volume.
  EXPECT_EQ(r.flags & 8u, 8u);
}

}  // namespace
