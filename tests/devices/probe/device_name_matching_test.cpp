// Tests of the pairing of recorded disks with current disks, and of the files it reads and writes.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "devices/probe/device_name_matching.h"
#include "support/scratch.h"

namespace {

using orvik::CurrentDisk;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct MatchRun {
  bool result;
  std::string output;
  std::string unmatched;
};

MatchRun Match(const std::string& input, const std::vector<CurrentDisk>& disks) {
  orvik_test::ScratchDir dir;
  std::ofstream(dir.Join("in")) << input;
  const bool result =
      orvik::MatchDeviceRecords(dir.Join("in").c_str(), dir.Join("out").c_str(), dir.Join("rest").c_str(), disks);
  return {result, ReadFile(dir.Join("out")), ReadFile(dir.Join("rest"))};
}

TEST(DeviceNameMatching, Cases) {
  const std::vector<CurrentDisk> two = {{"/dev/sda", 1000, 512}, {"/dev/sdb", 2000, 512}};
  const struct {
    const char* what;
    const char* input;
    std::vector<CurrentDisk> disks;
    bool result;
    const char* output;
    const char* unmatched;
  } cases[] = {
      {"best fit by size", "a 1000 512 x\nb 1000 512 y\n", two, true, "a=\"/dev/sda\"\nb=\"/dev/sdb\"\n", ""},
      {"first line short: empty output", "a 1000\nb 10 512 z\n", two, true, "", ""},
      {"sector sizes never mix", "a 100 4096 x\n", two, false, "", "a  x\n"},
      {"larger than every disk", "big 5000 512 /dev/sdz\n", two, false, "", "big  /dev/sdz\n"},
      {"equal sizes: first path wins", "a 10 512 x\n", {{"/dev/sdc", 100, 512}, {"/dev/sdb", 100, 512}}, true,
       "a=\"/dev/sdb\"\n", ""},
      {"a given disk is not given again", "a 500 512 x\nb 900 512 y\n", two, true,
       "a=\"/dev/sda\"\nb=\"/dev/sdb\"\n", ""},
      // The exact pass compares the path without its blank and line end, so
      // b keeps its own disk although a would fit it better.
      {"exact path first", "a 900 512 x\nb 1000 512 /dev/sdb\n", {{"/dev/sda", 1000, 512}, {"/dev/sdb", 1000, 512}},
       true, "a=\"/dev/sda\"\nb=\"/dev/sdb\"\n", ""},
      {"exact path needs the same size", "b 999 512 /dev/sdb\n", {{"/dev/sda", 1000, 512}, {"/dev/sdb", 1000, 512}},
       true, "b=\"/dev/sda\"\n", ""},
      // Names that would break the line's syntax take no part.
      {"quote in a name", "a\"b 10 512 x\nok 10 512 y\n", two, false, "ok=\"/dev/sda\"\n", "a\"b  x\n"},
      {"equals sign in a name", "a=b 10 512 x\n", two, false, "", "a=b  x\n"},
      // The last line has no line end, and its record is not the last one
      // written: each unmatched record still stands on a line of its own.
      {"last line without its end", "big 5000 512 y\na=b 10 512 x", two, false, "", "a=b  x\nbig  y\n"},
      {"unsafe disk path is never given", "a 10 512 x\n", {{"/dev/\"evil", 100, 512}, {"/dev/ok", 200, 512}}, true,
       "a=\"/dev/ok\"\n", ""},
      // The output is read by a shell: a name or path that a shell would
      // expand or run takes no part.
      {"command in a name", "a;touch${IFS}/x;b 10 512 x\nok 10 512 y\n", two, false, "ok=\"/dev/sda\"\n",
       "a;touch${IFS}/x;b  x\n"},
      {"shell path in a disk", "a 10 512 x\n", {{"/dev/$(reboot)", 100, 512}, {"/dev/sd`id`", 100, 512},
       {"/dev/a|b", 100, 512}, {"/dev/a b", 100, 512}, {"/dev/nvme0n1", 200, 512}}, true,
       "a=\"/dev/nvme0n1\"\n", ""},
      {"path-like name", "/tmp/run 10 512 x\n", two, false, "", "/tmp/run  x\n"},
      {"plain names and paths", "disk_0.a-1 10 512 x\n", {{"/dev/mapper/vg-lv_0.x", 100, 512}}, true,
       "disk_0.a-1=\"/dev/mapper/vg-lv_0.x\"\n", ""},
  };
  for (const auto& c : cases) {
    const MatchRun run = Match(c.input, c.disks);
    EXPECT_EQ(run.result, c.result) << c.what;
    EXPECT_EQ(run.output, c.output) << c.what;
    EXPECT_EQ(run.unmatched, c.unmatched) << c.what;
  }
}

TEST(DeviceNameMatching, SafeTexts) {
  const struct {
    const char* text;
    bool as_name;
    bool as_path;
  } cases[] = {
      {"sda", true, true},        {"/dev/sda", false, true}, {"a;b", false, false},  {"a$b", false, false},
      {"a`b`", false, false},     {"a|b", false, false},     {"a&b", false, false},  {"a b", false, false},
      {"a'b", false, false},      {"a\"b", false, false},    {"a\\b", false, false}, {"a=b", false, false},
      {"a\nb", false, false},     {"a\x7f", false, false},   {"\xc3\xa9", false, false}, {"", false, false},
      {"a(b)", false, false},     {"a*b", false, false},     {"a<b>", false, false}, {"~a", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvik::IsSafeDeviceText(c.text, false), c.as_name) << c.text;
    EXPECT_EQ(orvik::IsSafeDeviceText(c.text, true), c.as_path) << c.text;
  }
}

TEST(DeviceNameMatching, MissingFiles) {
  orvik_test::ScratchDir dir;
  const std::vector<CurrentDisk> disks = {{"/dev/sda", 1000, 512}};
  EXPECT_FALSE(orvik::MatchDeviceRecords(dir.Join("none").c_str(), dir.Join("out").c_str(), dir.Join("rest").c_str(),
                                         disks));
  std::ofstream(dir.Join("in")) << "a 10 512 x\n";
  EXPECT_FALSE(orvik::MatchDeviceRecords(dir.Join("in").c_str(), dir.Join("no/such/out").c_str(),
                                         dir.Join("rest").c_str(), disks));
}

}  // namespace
