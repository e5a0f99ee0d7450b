// orvik detect, list and hashes on FAT volumes: the listing equals mdir and mattrib under a fixed time zone; hashes see
// only real changes.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <sstream>

#include "support/build_paths.h"
#include "tests/fs/fat/fat_test_support.h"

namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

std::string Orvik() { return orvik_test::BuildPath("orvik"); }

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

struct Listed {
  uint64_t size = 0;
  std::string minute;  // "YYYY-MM-DD HH:MM"
  std::string attributes;
};

// Path -> size and minute of `mdir -/ -a`.
std::map<std::string, Listed> Mdir(const std::string& image) {
  std::map<std::string, Listed> out;
  std::istringstream in(RunToolOk({"mdir", "-/", "-a", "-i", image, "::/"}));
  std::string line, folder;
  while (std::getline(in, line)) {
    if (line.rfind("Directory for ::", 0) == 0) {
      folder = line.substr(16);
      if (folder == "/") folder.clear();
      continue;
    }
    if (line.size() < 13 || line[0] == ' ') continue;
    std::istringstream rest(line.substr(12));
    std::string size, date, time;
    rest >> size >> date >> time;
    if (size != "<DIR>" && (size.empty() || size.find_first_not_of("0123456789") != std::string::npos)) continue;
    std::string long_name;
    std::getline(rest, long_name);
    long_name = Trim(long_name);
    const std::string base = Trim(line.substr(0, 8)), ext = Trim(line.substr(9, 3));
    if (base == "." || base == "..") continue;
    const std::string name = !long_name.empty() ? long_name : (ext.empty() ? base : base + "." + ext);
    Listed l;
    l.size = size == "<DIR>" ? 0 : std::stoull(size);
    l.minute = date + " " + (time.size() == 4 ? "0" : "") + time;
    out[folder + "/" + name + (size == "<DIR>" ? "/" : "")] = l;
  }
  return out;
}

TEST(FatOrvik, ListEqualsMdirAndMattribUnderFixedTimeZone) {
  ScratchDir dir;
  const std::string tree = dir.Join("t"), image = dir.Join("v.img");
  fat_test::MakeTree(tree, 2048, 512);
  setenv("TZ", "Europe/Berlin", 1);
  RunToolOk({"touch", "-d", "1999-12-31 23:58:00", tree + "/Docs/A long file name.text"});
  RunToolOk({"touch", "-d", "2038-02-03 04:05:06", tree + "/README.TXT"});
  fat_test::MakeVolume(image, 20000, {"-F", "16", "-s", "4"}, tree);
  RunToolOk({"mattrib", "-i", image, "+h", "+r", "::/Docs/one.bin"});
  RunToolOk({"mattrib", "-i", image, "+s", "::/README.TXT"});

  EXPECT_EQ(RunToolOk({Orvik(), "detect", image}).rfind("12 vfat\n", 0), 0u);
  const std::string listing = RunToolOk({Orvik(), "list", image});
  const std::map<std::string, Listed> expected = Mdir(image);
  std::map<std::string, Listed> got;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string path, size, attributes, mdate, mtime;
    std::getline(f, path, '\t');
    std::getline(f, size, '\t');
    std::getline(f, attributes, '\t');
    std::getline(f, mdate, '\t');
    Listed l;
    l.size = std::stoull(size);
    l.minute = mdate.substr(0, 16);
    l.attributes = attributes;
    got[path] = l;
  }
  ASSERT_EQ(got.size(), expected.size());
  for (const auto& e : expected) {
    auto it = got.find(e.first);
    ASSERT_NE(it, got.end()) << e.first;
    EXPECT_EQ(it->second.size, e.second.size) << e.first;
    EXPECT_EQ(it->second.minute, e.second.minute) << e.first;
  }
  EXPECT_EQ(got["/Docs/one.bin"].attributes, "23");
  EXPECT_EQ(got["/README.TXT"].attributes, "24");
  EXPECT_EQ(got["/Docs/"].attributes, "10");
  EXPECT_EQ(got["/README.TXT"].minute, "2038-02-03 04:05");
  unsetenv("TZ");
}

TEST(FatOrvik, HashesReportOnlyChangedFiles) {
  ScratchDir dir;
  const std::string tree = dir.Join("t"), image = dir.Join("v.img"), state = dir.Join("state");
  fat_test::MakeTree(tree, 4096, 512);
  fat_test::MakeVolume(image, 300000, {"-F", "32", "-s", "8"}, tree);
  EXPECT_NE(RunToolOk({Orvik(), "hashes", image, "--state", state}).rfind("changed: 0 ", 0), 0u);
  EXPECT_EQ(RunToolOk({Orvik(), "hashes", image, "--state", state}).rfind("changed: 0 ", 0), 0u);
  orvik_test::WriteSeededFile(tree + "/README.TXT", 5000, 99);
  RunToolOk({"touch", "-d", "2030-01-02 03:04:06", tree + "/README.TXT"});
  RunToolOk({"mcopy", "-o", "-m", "-i", image, tree + "/README.TXT", "::/README.TXT"});
  const std::string after = RunToolOk({Orvik(), "hashes", image, "--state", state});
  EXPECT_NE(after.rfind("changed: 0 ", 0), 0u) << after;
  EXPECT_EQ(RunTool({Orvik(), "hashes", image, "--state", dir.Join("missing/dir/state")}).status, 1);
}

}  // namespace
