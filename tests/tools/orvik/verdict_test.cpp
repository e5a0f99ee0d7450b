// orvik's verdicts, run as the built program: check's fsck statuses, and list, hashes, bitmap and image on refused, blank and empty volumes.
#include "support/build_paths.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

std::string Orvik() { return orvik_test::BuildPath("orvik"); }

// The volumes of the table, made by the real tools.
class OrvikVerdictTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orvik_test::MakeImage(J("blank.img"), 4 << 20);
    // A FAT16 volume whose boot sector says 3 sectors per cluster: the
    // signature is found, the processor refuses it.
    MakeFat(J("badfat.img"), 16, 16 << 20);
    orvik_test::WriteBytes(J("badfat.img"), 13, {3});
    // ext4 with metadata_csum: refused as unsupported.
    orvik_test::MakeImage(J("csum.img"), 16 << 20);
    RunToolOk({"mkfs.ext4", "-q", "-O", "metadata_csum", J("csum.img")});
    // A FAT16 volume with one file whose second FAT copy differs: accepted
    // (the copy in use is read) but flagged. fsck.fat -n: "FATs differ".
    MakeFat(J("fats.img"), 16, 16 << 20);
    RunToolOk({"mcopy", "-i", J("fats.img"), J("blank.img"), "::/BLANK.IMG"});
    const std::vector<uint8_t> boot = orvik_test::ReadBytes(J("fats.img"), 0, 512);
    const uint64_t reserved = boot[14] | boot[15] << 8, per_fat = boot[22] | boot[23] << 8;
    orvik_test::WriteBytes(J("fats.img"), (reserved + per_fat) * 512 + 2 * 4000, {0xF7, 0xFF});
    MakeFat(J("cut.img"), 16, 16 << 20);
    RunToolOk({"truncate", "-s", "8M", J("cut.img")});
  }

  std::string J(const std::string& name) const { return dir_.Join(name); }

  static void MakeFat(const std::string& path, int bits, uint64_t bytes) {
    orvik_test::MakeImage(path, bytes);
    RunToolOk({"mkfs.fat", "-F", std::to_string(bits), "-i", "12345678", path});
  }

  ScratchDir dir_;
};

TEST_F(OrvikVerdictTest, VerbsOnRefusedAndBlankVolumesFailWithTheReason) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;  // must appear in standard error
    std::string out;  // expected at the start of standard output
  } cases[] = {
      // check: fsck's statuses.
      {{"check", "blank.img"}, 8, "no file system found", ""},
      {{"check", "badfat.img"}, 8, "the vfat volume was refused", ""},
      {{"check", "csum.img"}, 8, "Unsupported ext feature: metadata_csum", ""},
      {{"check", "missing.img"}, 8, "No such file or directory", ""},
      {{"check", "fats.img"}, 4, "", "damaged: 12 vfat\nfinding: FAT copy 2, near cluster "},
      // A volume cut short is damage (the file system is larger than its place).
      {{"check", "cut.img"}, 4, "", "damaged: 12 vfat\ndamage: error 0x70006"},
      {{"check"}, 16, "missing argument", ""},
      {{"check", "blank.img", "--start", "x"}, 16, "decimal", ""},
      // list, hashes, bitmap: no listing, hash state or bitmap of what no processor reads.
      {{"list", "blank.img"}, 1, "no file system found", ""},
      {{"list", "badfat.img"}, 1, "found the signature of vfat, but it was refused", ""},
      {{"list", "csum.img"}, 1, "metadata_csum", ""},
      {{"hashes", "blank.img"}, 1, "no file system found", ""},
      {{"hashes", "badfat.img"}, 1, "found the signature of vfat", ""},
      {{"hashes", "fats.img", "--previous", "missing.state"}, 1, "missing.state: no such file", ""},
      {{"bitmap", "blank.img"}, 1, "no file system found", ""},
      {{"bitmap", "badfat.img"}, 1, "vfat", ""},
      {{"bitmap", "csum.img"}, 1, "metadata_csum", ""},
      // image: blank space is copied whole and said to be; a refused signature only with --raw.
      {{"image", "blank.img", "out.img"}, 0, "no file system found: every sector was copied", "raw copy: 8192 sectors"},
      {{"image", "badfat.img", "out.img"}, 1, "--raw copies every sector", ""},
      {{"image", "badfat.img", "out.img", "--raw"}, 0, "a raw copy", "raw copy: 32768 sectors"},
      {{"image", "csum.img", "out.img"}, 1, "metadata_csum", ""},
      // A destination that cannot be created is named as it was given (UTF-8).
      {{"copy", "fats.img", "nofolder/\u65E5\u672C.img", "--to-size", "64"}, 1,
       "nofolder/\u65E5\u672C.img as a sparse image file", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{Orvik()};
    std::string line;
    for (const std::string& a : c.args) {
      const auto ends = [&](const std::string& tail) {
        return a.size() > tail.size() && a.compare(a.size() - tail.size(), tail.size(), tail) == 0;
      };
      const bool file = ends(".img") || ends(".state");
      argv.push_back(file ? J(a) : a);
      line += " " + a;
    }
    SCOPED_TRACE("orvik" + line);
    const orvik_test::ToolResult r = RunTool(argv);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << r.out;
    EXPECT_EQ(r.out.find("clean"), std::string::npos);
  }
  // The raw copy of a refused volume is the volume, sector for sector.
  ASSERT_EQ(RunTool({Orvik(), "image", J("badfat.img"), J("raw.img"), "--raw"}).status, 0);
  EXPECT_EQ(orvik_test::Md5OfFile(J("raw.img")), orvik_test::Md5OfFile(J("badfat.img")));
}

// An image of an empty volume holds its control structures (reserved area,
// allocation tables, fixed root; superblocks, descriptors, tables; $MFT ...)
// in every family and width: the checker and orvik check find it sound.
TEST_F(OrvikVerdictTest, ImagesOfEmptyVolumesAreVolumes) {
  const struct {
    std::string name;
    std::vector<std::string> make;
    uint64_t bytes;
    std::vector<std::string> checker;
  } cases[] = {
      {"fat12", {"mkfs.fat", "-F", "12"}, 8 << 20, {"fsck.fat", "-n"}},
      {"fat16", {"mkfs.fat", "-F", "16"}, 32 << 20, {"fsck.fat", "-n"}},
      {"fat32", {"mkfs.fat", "-F", "32"}, 40 << 20, {"fsck.fat", "-n"}},
      {"ext2", {"mkfs.ext2", "-q"}, 16 << 20, {"e2fsck", "-fn"}},
      {"ext3", {"mkfs.ext3", "-q"}, 16 << 20, {"e2fsck", "-fn"}},
      {"ext4", {"mkfs.ext4", "-q", "-O", "^metadata_csum,^metadata_csum_seed,^orphan_file"}, 32 << 20, {"e2fsck", "-fn"}},
      {"ntfs", {"mkntfs", "-q", "-F", "-f"}, 16 << 20, {"ntfsfix", "-n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = J(c.name + ".img"), image = J(c.name + ".out");
    orvik_test::MakeImage(source, c.bytes);
    std::vector<std::string> make = c.make;
    make.push_back(source);
    RunToolOk(make);
    // FAT: also the volume whose last file was deleted.
    if (c.name.rfind("fat", 0) == 0) {
      RunToolOk({"mcopy", "-i", source, J("blank.img"), "::/GONE.IMG"});
      RunToolOk({"mdel", "-i", source, "::/GONE.IMG"});
    }
    const orvik_test::ToolResult r = RunTool({Orvik(), "image", source, image});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("raw copy"), std::string::npos) << r.err;
    std::vector<std::string> check = c.checker;
    check.push_back(image);
    const orvik_test::ToolResult peer = RunTool(check);
    EXPECT_EQ(peer.status, 0) << peer.out << peer.err;
    const orvik_test::ToolResult own = RunTool({Orvik(), "check", image});
    EXPECT_EQ(own.status, 0) << own.out << own.err;
  }
}

// A label the format cannot hold is refused with the rule it breaks before
// anything is written (never cut or replaced).
TEST_F(OrvikVerdictTest, LabelsTheFormatCannotHoldAreRefusedBeforeAnyWrite) {
  MakeFat(J("label.img"), 16, 16 << 20);
  ASSERT_EQ(link(J("label.img").c_str(), J("\u65E5\u672C.img").c_str()), 0);
  orvik_test::MakeImage(J("ext.img"), 16 << 20);
  RunToolOk({"mkfs.ext2", "-q", "-L", "kept", J("ext.img")});
  const struct {
    std::vector<std::string> args;  // after the verb
    std::string rule;
  } cases[] = {
      {{"label", "label.img", "TWELVE CHARS"}, "at most 11 bytes"},
      {{"label", "label.img", "A/B"}, "cannot hold '/'"},
      {{"label", "label.img", "WHY?"}, "cannot hold '?'"},
      {{"label", "label.img", "QUOTE\"D"}, "cannot hold '\"'"},
      {{"label", "label.img", "\xff\xfe"}, "not UTF-8"},
      // A label the rule quotes reads in the message as it was given (UTF-8).
      {{"label", "label.img", "\u65E5\u672C"}, "the label \"\u65E5\u672C\" holds characters the FAT code page"},
      {{"label", "ext.img", "\u65E5\u672C\u65E5\u672C\u65E5\u672C"}, "\"\u65E5\u672C\u65E5\u672C\u65E5\u672C\" has 18"},
      {{"label", "ext.img", "seventeen bytes!!"}, "at most 16 bytes"},
      // The image's path in brackets reads as it was given (UTF-8) too.
      {{"label", "\u65E5\u672C.img", "WHY?"}, "/\u65E5\u672C.img] <- a FAT label cannot hold '?'"},
      {{"format", "fat16", "label.img", "--label", "A*"}, "cannot hold '*'"},
      {{"format", "ext2", "ext.img", "--label", "\xc3"}, "not UTF-8"},
      // HFS+ (ours): 255 UTF-16 units in the volume name, UTF-8 given.
      {{"format", "hfsplus", "ext.img", "--label", std::string(256, 'h')}, "at most 255"},
      {{"format", "hfsplus", "ext.img", "--label", "bad\xff"}, "not UTF-8"},
  };
  const std::string fat_sum = orvik_test::Md5OfFile(J("label.img")), ext_sum = orvik_test::Md5OfFile(J("ext.img"));
  for (const auto& c : cases) {
    std::vector<std::string> argv{Orvik()};
    for (const std::string& a : c.args) argv.push_back(a.size() > 4 && a.substr(a.size() - 4) == ".img" ? J(a) : a);
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const orvik_test::ToolResult r = RunTool(argv);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Unable to set volume label"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.rule), std::string::npos) << r.err;
  }
  EXPECT_EQ(orvik_test::Md5OfFile(J("label.img")), fat_sum);
  EXPECT_EQ(orvik_test::Md5OfFile(J("ext.img")), ext_sum);
  // What the formats hold is written as it is.
  ASSERT_EQ(RunTool({Orvik(), "label", J("label.img"), "ELEVEN CHAR"}).status, 0);
  EXPECT_EQ(RunToolOk({"fatlabel", J("label.img")}), "ELEVEN CHAR\n");
  ASSERT_EQ(RunTool({Orvik(), "label", J("ext.img"), "sixteen bytes ok"}).status, 0);
  EXPECT_EQ(RunToolOk({"e2label", J("ext.img")}), "sixteen bytes ok\n");
  // 255 two-byte characters fill an HFS+ volume name exactly.
  std::string longest;
  for (int i = 0; i < 255; ++i) longest += "\xc3\xa9";
  ASSERT_EQ(RunTool({Orvik(), "format", "hfsplus", J("ext.img"), "--label", longest}).status, 0);
  EXPECT_NE(RunToolOk({Orvik(), "info", J("ext.img")}).find("\nlabel: " + longest + "\n"), std::string::npos);
}

// A FAT grow never stops short of the size asked: 512-byte clusters cap
// FAT16 at 65,518 clusters (about 32 MiB), so a grow to 128 MiB chooses a
// larger cluster size and says so, and refuses with the reason when the
// cluster size was asked for.
TEST_F(OrvikVerdictTest, AFatGrowReachesTheSizeOrSaysWhyNot) {
  const std::string image = J("grow.img");
  orvik_test::MakeImage(image, 16 << 20);
  RunToolOk({"mkfs.fat", "-F", "16", "-s", "1", "-i", "12345678", image});
  RunToolOk({"mcopy", "-i", image, J("blank.img"), "::/BLANK.IMG"});
  RunToolOk({"truncate", "-s", "128M", image});
  const std::string before = orvik_test::Md5OfFile(image);
  const orvik_test::ToolResult asked = RunTool({Orvik(), "resize", image, "--size", "262144", "--cluster-size", "512"});
  EXPECT_EQ(asked.status, 1);
  EXPECT_NE(asked.err.find("FAT16 with clusters of 512 bytes holds at most 65518 clusters"), std::string::npos)
      << asked.err;
  EXPECT_EQ(orvik_test::Md5OfFile(image), before);
  const orvik_test::ToolResult grown = RunTool({Orvik(), "resize", image, "--size", "262144"});
  ASSERT_EQ(grown.status, 0) << grown.err;
  EXPECT_NE(grown.out.find("cluster size: 512 -> "), std::string::npos) << grown.out;
  EXPECT_EQ(RunTool({"fsck.fat", "-n", image}).status, 0);
  const std::string info = RunToolOk({Orvik(), "info", image});
  const size_t at = info.find("\nsize: ");
  ASSERT_NE(at, std::string::npos) << info;
  EXPECT_GE(std::stoull(info.substr(at + 7)), 262144u - 64) << info;
  EXPECT_EQ(RunToolOk({"mtype", "-i", image, "::/BLANK.IMG"}).size(), 4u << 20);
}

// A FAT selected image holds exactly the selected files and the directories
// above them: empty files that were not selected are left out too.
TEST_F(OrvikVerdictTest, AFatSelectedImageLeavesOutUnselectedEmptyFiles) {
  const std::string image = J("select.img"), out = J("selected.img"), empty = J("EMPTY.TXT");
  MakeFat(image, 16, 16 << 20);
  RunToolOk({"truncate", "-s", "0", empty});
  RunToolOk({"mmd", "-i", image, "::/D"});
  RunToolOk({"mcopy", "-i", image, J("blank.img"), "::/KEEP.IMG"});
  RunToolOk({"mcopy", "-i", image, empty, "::/EMPTY.TXT"});
  RunToolOk({"mcopy", "-i", image, empty, "::/D/EMPTY2.TXT"});
  RunToolOk({"mcopy", "-i", image, empty, "::/D/KEPT.TXT"});
  const orvik_test::ToolResult r =
      RunTool({Orvik(), "image", image, out, "--select", "/KEEP.IMG", "--select", "/D/KEPT.TXT"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(RunTool({"fsck.fat", "-n", out}).status, 0);
  const std::string listing = RunToolOk({Orvik(), "list", out});
  EXPECT_NE(listing.find("/KEEP.IMG\t"), std::string::npos) << listing;
  EXPECT_NE(listing.find("/D/KEPT.TXT\t"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("EMPTY"), std::string::npos) << listing;
}

// Refusals say why: a size below the minimum gives the minimum, a layout the
// variant cannot take gives the counts.
TEST_F(OrvikVerdictTest, RefusalsGiveTheirReasons) {
  orvik_test::MakeImage(J("small.img"), 16 << 20);
  RunToolOk({"mkfs.ext2", "-q", J("small.img")});
  orvik_test::MakeImage(J("tiny.img"), 8 << 20);
  // JFS refuses a size below its layout's fixed structures as a format refusal.
  orvik_test::MakeImage(J("jfs.img"), 64 << 20);
  RunToolOk({"mkfs.jfs", "-q", J("jfs.img")});
  const struct {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{"resize", "small.img", "--size", "16"}, "is below the volume's reported minimal size of "},
      {{"resize", "jfs.img", "--size", "32760"}, "is below the volume's reported minimal size of 32768 sectors"},
      {{"format", "fat32", "tiny.img"}, "FAT32 needs at least 65536"},
      {{"format", "fat16", "tiny.img", "--cluster-size", "1536"}, "is not one FAT takes"},
      {{"format", "ext2", "tiny.img", "--block-size", "3072"}, "is not one ext takes"},
      {{"format", "ntfs", "tiny.img", "--cluster-size", "1536"}, "is not one NTFS takes"},
      {{"format", "ntfs", "small.img", "--size", "200"}, "NTFS needs at least "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{Orvik()};
    for (const std::string& a : c.args) argv.push_back(a.size() > 4 && a.substr(a.size() - 4) == ".img" ? J(a) : a);
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const orvik_test::ToolResult r = RunTool(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
}

}  // namespace

namespace {

// The bitmap of an empty FAT volume of each width covers its control
// structures: block 0 is the volume's first sector, and the blocks over the
// reserved area, the tables and the fixed root (FAT32: the root's cluster)
// are used; a file's clusters are used where they lie.
TEST_F(OrvikVerdictTest, AFatBitmapCoversTheControlStructures) {
  for (int bits : {12, 16, 32}) {
    SCOPED_TRACE(bits);
    const std::string image = J("bitmap" + std::to_string(bits) + ".img");
    MakeFat(image, bits, bits == 32 ? 40 << 20 : 16 << 20);
    const std::vector<uint8_t> boot = orvik_test::ReadBytes(image, 0, 512);
    const uint64_t spc = boot[13], reserved = boot[14] | boot[15] << 8, fats = boot[16];
    const uint64_t roots = boot[17] | boot[18] << 8;
    const uint64_t per_fat = bits == 32 ? (boot[36] | boot[37] << 8 | boot[38] << 16) : (boot[22] | boot[23] << 8);
    const uint64_t data = reserved + fats * per_fat + roots * 32 / 512;
    const uint64_t covered = data + (bits == 32 ? spc : 0);  // FAT32: the root's cluster 2
    const uint64_t last = (covered + spc - 1) / spc - 1;
    const uint64_t blocks = ((bits == 32 ? 40 << 20 : 16 << 20) / 512 + spc - 1) / spc;
    EXPECT_EQ(RunToolOk({Orvik(), "bitmap", image}), "blocks: " + std::to_string(blocks) + " used: " +
                                                         std::to_string(last + 1) + " block size: " +
                                                         std::to_string(spc * 512) + " bytes\n0-" +
                                                         std::to_string(last) + "\n");
    // One file of 4 MiB: its clusters follow, from the first data cluster free.
    RunToolOk({"mcopy", "-i", image, J("blank.img"), "::/BLANK.IMG"});
    const std::string with_file = RunToolOk({Orvik(), "bitmap", image});
    const uint64_t end = (covered + (4 << 20) / 512 + spc - 1) / spc - 1;
    EXPECT_NE(with_file.find("\n0-" + std::to_string(end) + "\n"), std::string::npos) << with_file;
  }
}

}  // namespace
