// Tests of the parsers of recorded tool output and /proc/mdstat.
#include <gtest/gtest.h>
#include <linux/dm-ioctl.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <string>
#include <vector>

#include "devices/probe/component_filters.h"
#include "devices/probe/dm_probe.h"
#include "devices/probe/lvm_probe.h"
#include "devices/probe/md_probe.h"
#include "devices/probe/multipath_probe.h"

namespace {

using orvik::DMSegment;

// The parser works on text alone, so no nodes are needed and members are plain names.
TEST(Mdstat, ArraysFromRecordedFiles) {
  // An array is left out when it is inactive, has no colon after its name, or lacks a level or
  // members. The slot and flags after a member are cut off, so the failed sdg[1](F) still counts
  // as sdg.
  const struct {
    const char* text;
    const char* expect;  // "name:code:word:member,member;..."
  } cases[] = {
      {"Personalities : [raid1]\nmd0 : active raid1 sdb1[1] sda1[0]\n      1047552 blocks [2/2] [UU]\n\nunused devices: <none>\n",
       "md0:4:raid1:sdb1,sda1;"},
      {"md1 : inactive sdc1[0](S)\n", ""},
      // A read-only array is running: its state word stands before the level.
      {"md2 : active (auto-read-only) raid1 sdd1[1] sde1[0]\n", "md2:4:raid1:sdd1,sde1;"},
      {"md9 : active (read-only) raid1 sdd2[0]\n", "md9:4:raid1:sdd2;"},
      {"md10 : active (auto-read-only)\n", ""},
      {"md_d0 : active raid5 sda[0] sdb[1] sdc[2]\n", "md_d0:6:raid5:sda,sdb,sdc;"},
      {"md3 : active raid6 sdf[0] sdg[1](F) sdh[2]\n", "md3:7:raid6:sdf,sdg,sdh;"},
      {"md4 : active raid10 sda2[0] sdb2[1]", "md4:8:raid10:sda2;"},  // no line end: last member lost
      {"md5 : active faulty sdx[0]\n", "md5:1:faulty:sdx;"},
      {"md6 : active linear\n", ""},
      {"md7 active raid0 sda[0]\n", ""},
      {"md8\n", ""},
  };
  for (const auto& c : cases) {
    // Folding the arrays into one string lets a single comparison cover number, order and fields.
    // A text that yields no array leaves it empty.
    std::string got;
    for (const orvik::MdstatArray& a : orvik::ParseMdstat(c.text)) {
      got += a.name + ":" + std::to_string(a.level_code) + ":" + a.level_word + ":";
      for (size_t i = 0; i < a.members.size(); ++i) got += (i ? "," : "") + a.members[i];
      got += ";";
      // Only the prefix decides: md_d0 is partitionable, md10 is not.
      EXPECT_EQ(a.partitionable, a.name.compare(0, 4, "md_d") == 0);
    }
    EXPECT_EQ(got, c.expect) << c.text;
  }
}

// Writes each segment as device@start+length/kind, in the order the parser gave them. A linear
// line of 2097152 sectors on 8:2 from 384 becomes "8:2@384+2097152/0;".
std::string Segments(const orvik::DmLineTargets& t) {
  std::string s;
  for (const DMSegment& seg : t.segments)
    s += std::to_string(major(seg.device)) + ":" + std::to_string(minor(seg.device)) + "@" + std::to_string(seg.start) +
         "+" + std::to_string(seg.length) + "/" + std::to_string(seg.kind) + ";";
  return s;
}

// Parsing and interpreting are two stages: a line of a target without devices, such as error or
// zero, still parses and merely yields no segments.
TEST(DmTable, LinesGiveSegmentsAndAliases) {
  // Kind is 0 for linear, 1 for striped and 2 for mirror. A mirror's log has a counted list of
  // arguments to be stepped over: in "disk 2 253:9 1024 2 8:17 0 8:33 0" the log device 253:9 is
  // not a leg, and each leg has the full 1024. The cut stripe line gives 100 / 3 = 33 and only its
  // one complete pair, and zero stripes give nothing.
  const struct {
    const char* line;
    const char* segments;
    // The device that a snapshot or snapshot-origin line refers to first, or empty.
    const char* alias;
    // A snapshot counts both of its devices, an origin none.
    size_t snapshot_parts;
  } cases[] = {
      {"vg-lv: 0 2097152 linear 8:2 384", "8:2@384+2097152/0;", "", 0},
      // Each stripe gets its share of the line, not the whole length.
      {"vg-stripe: 0 4194304 striped 2 128 8:17 384 8:33 384", "8:17@384+2097152/1;8:33@384+2097152/1;", "", 0},
      {"vg-mir: 0 1024 mirror core 1 1024 2 8:17 384 8:33 384", "8:17@384+1024/2;8:33@384+1024/2;", "", 0},
      {"vg-mir2: 0 1024 mirror disk 2 253:9 1024 2 8:17 0 8:33 0", "8:17@0+1024/2;8:33@0+1024/2;", "", 0},
      {"vg-bad: 0 1024 mirror clustered 1 1024 2 8:17 384 8:33 384", "", "", 0},
      {"vg-snap: 0 2048 snapshot 253:3 253:4 P 16", "", "253:3", 2},
      {"vg-lv: 0 2048 snapshot-origin 253:3", "", "253:3", 0},
      {"e: 0 100 error", "", "", 0},
      {"z: 0 100 zero", "", "", 0},
      {"cut: 0 100 striped 3 128 8:1 0 8:2", "8:1@0+33/1;", "", 0},
      {"zero: 0 100 striped 0 128", "", "", 0},
  };
  for (const auto& c : cases) {
    const std::vector<orvik::DmTableLine> lines = orvik::ParseDmTable(std::string(c.line) + "\n");
    // Must stop the test on failure, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << c.line;
    const orvik::DmLineTargets t = orvik::InterpretDmTableLine(lines[0]);
    EXPECT_EQ(Segments(t), c.segments) << c.line;
    const std::string alias =
        t.alias ? std::to_string(major(*t.alias)) + ":" + std::to_string(minor(*t.alias)) : std::string();
    EXPECT_EQ(alias, c.alias) << c.line;
    EXPECT_EQ(t.snapshot_components.size(), c.snapshot_parts) << c.line;
  }
  // Lines that do not parse are skipped; the next line is read normally.
  const auto lines = orvik::ParseDmTable("No devices found\nbad: x y linear\nok: 0 8 linear 7:0 0\n");
  // Neither the tool's message nor the line with x and y in place of numbers counts as a table
  // line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].name, "ok");
}

// Each parser returns an empty optional for text it can't read, so 0:0 is never mistaken for an
// answer.
TEST(DmInfo, MajorMinorLine) {
  EXPECT_EQ(orvik::ParseDmInfoMajorMinor("Name:              vg-lv\nState:             ACTIVE\n"
                                         "Major, minor:      253, 2\nNumber of targets: 1\n"),
            std::optional<dev_t>(makedev(253, 2)));
  EXPECT_FALSE(orvik::ParseDmInfoMajorMinor("Device does not exist.\n"));
  EXPECT_EQ(orvik::ParseMajorMinor("253:3"), std::optional<dev_t>(makedev(253, 3)));
  EXPECT_FALSE(orvik::ParseMajorMinor("253"));
  EXPECT_FALSE(orvik::ParseMajorMinor("-1:2"));
  // 99999999999 does not fit in 32 bits. It must be refused, not cut down to some other device's
  // number.
  EXPECT_FALSE(orvik::ParseMajorMinor("99999999999:0"));
}

TEST(LinearHolders, NestedMapsAndLoopsAreBounded) {
  // Static so that the lambda below can read it without a capture.
  static std::map<std::string, dev_t> numbers;
  numbers = {{"/dev/mapper/a", makedev(253, 0)}, {"/dev/mapper/b", makedev(253, 1)},
             {"/dev/mapper/c", makedev(253, 2)}};
  // Takes the place of the dmsetup lookup that turns a map's path into its number. An unknown path
  // fails with the code DmInfoDevice gives for a map it does not find.
  auto info = [](const std::string& path, dev_t& out) {
    auto it = numbers.find(path);
    if (it == numbers.end()) return Common::Error(1, 1, 0x590005);
    out = it->second;
    return Common::Error();
  };
  // Both a and missing lie on 8:2, but missing has no number and is dropped. That is why the root
  // has one holder.
  const orvik::LinearHolderTable table = orvik::BuildLinearHolderTable(
      "a: 0 100 linear 8:2 0\nb: 0 50 linear 253:0 10\nmissing: 0 5 linear 8:2 0\n", info);
  orvik::LinearHolder root;
  // The search starts from this number, so it must be set before the tree is filled.
  root.device = makedev(8, 2);
  orvik::FillLinearHolders(table, root);
  ASSERT_EQ(root.holders.size(), 1u);
  EXPECT_EQ(root.holders[0].path, "/dev/mapper/a");
  ASSERT_EQ(root.holders[0].holders.size(), 1u);
  // b lies on 253:0, the number of a, so it hangs below a and not below the root.
  EXPECT_EQ(root.holders[0].holders[0].path, "/dev/mapper/b");

  // Two maps that claim to lie on each other end without endless recursion.
  const orvik::LinearHolderTable loop =
      orvik::BuildLinearHolderTable("b: 0 50 linear 253:0 10\na: 0 100 linear 253:1 0\n", info);
  orvik::LinearHolder start;
  // The start is a itself. b lies on it, and a in turn lies on b, so going on would lead back to
  // the start.
  start.device = makedev(253, 0);
  orvik::FillLinearHolders(loop, start);
  ASSERT_EQ(start.holders.size(), 1u);
  // b is still reported, but its own holder would be a again, and there the descent ends.
  EXPECT_TRUE(start.holders[0].holders.empty());
}

TEST(LinearHolders, MapsOnTwoDevicesDoNotDoubleTheTreePerLevel) {
  // Level k holds maps l<k> and r<k>, each with one line on l<k-1> and one on
  // r<k-1>: both stand in both lists below them, so every level doubles the
  // tree. 14 levels would give 2^15 - 2 records, 40 levels 2^41; the tree
  // stays bounded.
  static std::map<std::string, dev_t> numbers;
  // A static map keeps its content when the test is repeated in one process.
  numbers.clear();
  std::string text;
  // Gives every map a number of its own: level 0 is the disks 8:1 and 8:2, and level k has 253:2k
  // for l and 253:2k+1 for r, so r14 is 253:29.
  auto number = [](const std::string& side, unsigned level) {
    return level == 0 ? makedev(8, side == "l" ? 1 : 2) : makedev(253, level * 2 + (side == "l" ? 0 : 1));
  };
  for (unsigned level = 1; level <= 14; ++level) {
    for (const char* side : {"l", "r"}) {
      const std::string name = side + std::to_string(level);
      numbers["/dev/mapper/" + name] = number(side, level);
      for (const char* below : {"l", "r"}) {
        const dev_t lower = number(below, level - 1);
        // A name occurs on two lines, one for each map below it. These are two segments of one
        // map, and both must be found.
        text += name + ": 0 10 linear " + std::to_string(major(lower)) + ":" + std::to_string(minor(lower)) + " 0\n";
      }
    }
  }
  auto info = [](const std::string& path, dev_t& out) {
    auto it = numbers.find(path);
    if (it == numbers.end()) return Common::Error(1, 1, 0x590005);
    out = it->second;
    return Common::Error();
  };
  const orvik::LinearHolderTable table = orvik::BuildLinearHolderTable(text, info);
  orvik::LinearHolder root;
  // From 8:1 alone the full tree has 2 + 4 + ... + 2^14 = 32766 records.
  root.device = makedev(8, 1);
  orvik::FillLinearHolders(table, root);
  size_t records = 0;
  // Walks the tree with its own stack and counts every record but the root. The pointers stay
  // valid because the tree no longer changes.
  std::vector<const orvik::LinearHolder*> stack{&root};
  while (!stack.empty()) {
    const orvik::LinearHolder* at = stack.back();
    stack.pop_back();
    for (const orvik::LinearHolder& holder : at->holders) {
      ++records;
      stack.push_back(&holder);
    }
  }
  // A single chain through the levels would have 14 records, so the bound must not cut the tree
  // down to that.
  EXPECT_GT(records, 14u);
  // Far below the 32766 of the full tree, so this fails if the bound is not applied.
  EXPECT_LE(records, 4096u);
}

TEST(LvmListings, PvsLvsAndKernelNumbers) {
  // Rows are known by their indent of at least two blanks: "  253 4" counts and " 253 9" does not.
  // The row with -1 is dropped too, which leaves minors 0, 1 and 4.
  const auto numbers = orvik::ParseLvsKernelNumbers("  253   0\n  253   1\n   -1  -1\n  253 4\nbogus\n 253 9\n");
  ASSERT_EQ(numbers.size(), 3u);
  EXPECT_EQ(numbers[2], std::make_pair(253u, 4u));

  // A row without a volume group, like that of sdc, is left out, so the second entry is sdb1 and
  // not the second row.
  const auto pvs = orvik::ParsePvsListing(
      "  /dev/sda2  Abc-123 vg0\n  /dev/sdc   Def-456\n  /dev/sdb1  Ghi-789 vg1\n  /dev/sdd\n  /dev/sde X vg2\n");
  ASSERT_EQ(pvs.size(), 2u);
  EXPECT_EQ(pvs[0].path, "/dev/sda2");
  EXPECT_EQ(pvs[0].uuid, "Abc-123");
  EXPECT_EQ(pvs[1].vg, "vg1");

  // Unlike the kernel number listing, this one keeps the volume with -1 -1 and marks it inactive.
  // The row cut off after its major is dropped.
  const auto lvs = orvik::ParseLvsListing("  root vg0 253 0 -wi-ao----\n  old vg0 -1 -1 -wi-------\n  cut vg0 253\n");
  ASSERT_EQ(lvs.size(), 2u);
  EXPECT_TRUE(lvs[0].active);
  EXPECT_FALSE(lvs[1].active);
  // The field must be signed to hold this.
  EXPECT_EQ(lvs[1].major, -1);
}

TEST(PowerPath, PathLinesAndNativeNames) {
  // A full listing with titles and rulers: only rows that begin with a path number give a name,
  // and the "###" heading must not.
  const std::string all =
      "Pseudo name=emcpowera\nSymmetrix ID=000190101234\n"
      "==============================================================================\n"
      "---------------- Host ---------------   - Stor -   -- I/O Path -  -- Stats ---\n"
      "###  HW Path                I/O Paths    Interf.   Mode    State  Q-IOs Errors\n"
      "==============================================================================\n"
      "   0 qla2xxx                   sdb       FA  7cA   active  alive      0      0\n"
      "   1 qla2xxx                   sdc       FA  8cA   active  alive      0      0\n";
  EXPECT_EQ(orvik::ParsePowermtPaths(all), (std::vector<std::string>{"sdb", "sdc"}));
  EXPECT_EQ(orvik::ParsePowermtNativeNames(all), (std::vector<std::string>{"sdb", "sdc"}));
  // This row has the shape of a path line, but hbax is not taken for a native disk name.
  EXPECT_EQ(orvik::ParsePowermtNativeNames("  2 lpfc hbax   FA\n"), (std::vector<std::string>{}));
}

TEST(Dmraid, SetsSubsetsAndMembers) {
  // The leading number says how many of the following lines are subsets. Reading ends at the line
  // that is no set, so "0,a,b,c" after it is not returned.
  const auto sets = orvik::ParseDmraidSets(
      "1,isw,mirror,isw_abc_Vol0\n0,isw,mirror,isw_abc_Vol0-0\n0,nvidia,stripe,nvidia_x\nnot a set\n0,a,b,c\n");
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].set.format + sets[0].set.type, "iswmirror");
  ASSERT_EQ(sets[0].subsets.size(), 1u);
  EXPECT_EQ(sets[0].subsets[0].name, "isw_abc_Vol0-0");
  EXPECT_EQ(sets[1].set.name, "nvidia_x");
  // A subset count larger than the subset lines uses up the next set line.
  const auto greedy = orvik::ParseDmraidSets("2,isw,mirror,s1\n0,isw,mirror,s1-0\n1,pdc,stripe,s2\n0,x,y,z\n");
  ASSERT_EQ(greedy.size(), 2u);
  EXPECT_EQ(greedy[0].subsets.size(), 1u);
  EXPECT_EQ(greedy[1].set.name, "z");

  // The entry for /dev/sdc comes after the broken line and is not returned.
  const auto members = orvik::ParseDmraidMembers("/dev/sda,isw_abc_Vol0\n/dev/sdb,isw_abc_Vol0\nbroken\n/dev/sdc,x\n");
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1].first, "/dev/sdb");
}

TEST(Drbd, BackingDiskKey) {
  // The value is returned as written, without /dev/ being added. The key is matched in either
  // case, as the next check shows.
  EXPECT_EQ(orvik::ParseDrbdBackingDisk("RESOURCE=r0\nDEVICE=drbd0\nDISK=sdb1\n"), std::optional<std::string>("sdb1"));
  EXPECT_EQ(orvik::ParseDrbdBackingDisk("disk=/dev/sdb1\n"), std::optional<std::string>("/dev/sdb1"));
  // A line without "=" spoils the whole output, even though a valid DISK line follows.
  EXPECT_FALSE(orvik::ParseDrbdBackingDisk("RESOURCE=r0\ngarbage\nDISK=sdb1\n"));
}

TEST(DmHolders, DeviceListsAndTableLines) {
  // A list ends at the first thing that is not a number pair: the blank before the comma in "253:4
  // ,253:5" leaves one device. Leading blanks are accepted.
  const struct {
    const char* text;
    size_t count;
  } lists[] = {{"253:4,253:5\n", 2}, {"253:4 ,253:5\n", 1}, {"\n", 0}, {"", 0}, {"253:4,x:1\n", 1}, {"  253:0\n", 1}};
  for (const auto& c : lists) EXPECT_EQ(orvik::ParseDmDeviceList(c.text).size(), c.count) << c.text;
  // The fields are start, count, target, lower device and the start on that device, so 800 and 63
  // are the second and the last.
  const auto line = orvik::ParseDmHolderTableLine("0 800 linear 253:0 63\n");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->count, 800u);
  EXPECT_EQ(line->lower_start, 63u);
  // Only a linear target has a single lower start, so other targets are refused.
  EXPECT_FALSE(orvik::ParseDmHolderTableLine("0 800 striped 2 128 8:0 0 8:16 0\n"));
}

TEST(Multipath, MapListing) {
  // The number may stand as "(253, 0)" or as "(253:7)". The message line has no such part and is
  // skipped.
  const auto maps = orvik::ParseMultipathList("mpath0\t(253, 0)\nmpatha\t(253:7)\nNo devices found\n");
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0].name, "mpath0");
  EXPECT_EQ(maps[1].minor, 7u);
}

TEST(ScsiAndVmware, IdentifiersAndDevicePaths) {
  EXPECT_EQ(orvik::ParseScsiIdOutput("36005076801810523100000000000001f\n"), "36005076801810523100000000000001f");
  // An identifier is a single word, so a sentence from the tool is not taken for one.
  EXPECT_EQ(orvik::ParseScsiIdOutput("two words\n"), "");
  EXPECT_EQ(orvik::ParseScsiIdOutput(""), "");
  // vmhba2:0 has two parts where the other adapters have three, and its line is skipped.
  EXPECT_EQ(orvik::ParseVMwareDevices("vmhba0:0:0 /dev/sda\nvmhba1:0:1  /dev/sdb\nvmhba2:0 /dev/sdc\n"),
            (std::vector<std::string>{"/dev/sda", "/dev/sdb"}));
}

// A DM_TABLE_DEPS reply as the kernel writes it: the data at the reply's own
// data start (the header size, 312 on 64-bit), not at a fixed 308.
std::vector<unsigned char> DepsReply(uint32_t data_start, std::vector<uint64_t> devices, uint32_t claimed_count) {
  // The caller must choose a data start that leaves room for the list, since nothing here checks
  // it against this size.
  std::vector<unsigned char> buffer(16384, 0);
  dm_ioctl header;
  memset(&header, 0, sizeof header);
  header.data_start = data_start;
  // Counts the devices really written, whatever count the reply claims. The parser can limit
  // itself by this.
  header.data_size = static_cast<uint32_t>(data_start + 8 + devices.size() * 8);
  memcpy(buffer.data(), &header, sizeof header);
  memcpy(buffer.data() + data_start, &claimed_count, 4);
  // The list starts 8 bytes in: a 32-bit count, 4 bytes of padding, then 64-bit device numbers.
  for (size_t i = 0; i < devices.size(); ++i) memcpy(buffer.data() + data_start + 8 + i * 8, &devices[i], 8);
  return buffer;
}

TEST(DmDeps, ReplyIsReadAtItsOwnDataStart) {
  const uint64_t a = makedev(8, 16), b = makedev(8, 32);
  auto reply = DepsReply(sizeof(dm_ioctl), {a, b}, 2);
  EXPECT_EQ(orvik::ParseDmDepsReply(reply.data(), reply.size()), (std::vector<dev_t>{a, b}));
  // With the data at 320 the count lies there and the device at 328, so a parser using the header
  // size as a fixed offset would read zeros.
  reply = DepsReply(320, {a}, 1);
  EXPECT_EQ(orvik::ParseDmDepsReply(reply.data(), reply.size()), (std::vector<dev_t>{a}));
  // A count larger than the data reads only what the reply holds.
  reply = DepsReply(sizeof(dm_ioctl), {a}, 0x7FFFFFFF);
  // The claim is 2147483647 devices, but the data size leaves room for one.
  EXPECT_EQ(orvik::ParseDmDepsReply(reply.data(), reply.size()).size(), 1u);
  // A data start outside the buffer gives nothing.
  reply = DepsReply(sizeof(dm_ioctl), {a}, 1);
  // Written into a finished reply, because DepsReply would itself write at this offset, far beyond
  // its 16384 bytes.
  const uint32_t wild = 1u << 30;
  memcpy(reply.data() + offsetof(dm_ioctl, data_start), &wild, 4);
  EXPECT_TRUE(orvik::ParseDmDepsReply(reply.data(), reply.size()).empty());
}

}  // namespace
