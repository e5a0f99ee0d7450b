// Helpers of the NTFS listing, removal and snapshot tests: the populated fixture, a collecting traversal callback, ntfsls parsing.
#pragma once

#include "foundation/files/entry_info.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_file_listing.h"
#include "fs/ntfs/ntfs_index_traversal.h"
#include "fs/ntfs/ntfs_processor.h"
#include "ntfs_test_support.h"
#include "foundation/common/utf8.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace ntfs_listing {

using namespace resizer;
using namespace resizer::ntfs;
using ntfs_test::CodeOf;
using ntfs_test::Place;

inline std::string Utf8(const unsigned short* text) {
  std::string out;
  if (text != nullptr) Common::WideToUtf8(out, text, 0xFFFF);
  return out;
}

struct Seen {
  uint64_t size = 0;
  uint32_t type = 0;
  int64_t mtime = 0;
  std::string short_name;
  uint32_t links = 0;
};

// Records every entry and answers with `answer(path)` (1 when not given).
class Collector final : public FileTraversalCallback {
 public:
  std::map<std::string, Seen> seen;
  std::vector<std::string> order;
  std::function<int(const std::string&)> answer;
  int Visit(const BackupFileInfo* info) override {
    auto* e = const_cast<BackupFileInfo*>(info);
    const std::string path = Utf8(e->get_path());
    EXPECT_EQ(Utf8(e->get_name()), path.substr(path.rfind('/') + 1));
    EXPECT_EQ(seen.count(path), 0u) << path << " offered twice";
    Seen& s = seen[path];
    s.size = e->get_size();
    s.type = e->get_type();
    s.mtime = e->get_modification_time();
    s.short_name = Utf8(e->get_short_name());
    s.links = e->get_link_count();
    order.push_back(path);
    return answer ? answer(path) : 1;
  }
};

// The records a traversal of `image` keeps when every path is answered by
// `answer` (the bitmap GetExcludedBitmap hands out).
inline Bitmap SelectionOf(const std::string& image, std::function<int(const std::string&)> answer) {
  Bitmap selection;
  ntfs_test::Opened o = ntfs_test::Place(image);
  Collector c;
  c.answer = std::move(answer);
  EXPECT_EQ(ntfs_test::CodeOf([&] {
              o.processor->ReadSuperblock();
              o.processor->SetFileTraversal(&c, 0, false);
            }),
            0);
  o.processor->GetExcludedBitmap(selection);
  return selection;
}

// Removes from `image` the files `selection` leaves out.
inline void RemoveLeftOut(const std::string& image, const Bitmap& selection) {
  ntfs_test::Opened w = ntfs_test::Place(image, 512, true);
  EXPECT_EQ(ntfs_test::CodeOf([&] {
              w.processor->ReadSuperblock();
              w.processor->SetFileFilter(&selection);
              w.processor->RemoveUnselectedFiles();
            }),
            0);
}

// ntfsls -R -l -a -F in UTC: path -> (size, directory, "Mon DD HH:MM YYYY").
struct ToolEntry {
  uint64_t size;
  bool directory;
  std::string time;
};
inline std::map<std::string, ToolEntry> NtfsLs(const std::string& image) {
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string out = orvik_test::RunTool({"ntfsls", "-R", "-l", "-a", "-F", "-f", image}).out;
  std::map<std::string, ToolEntry> entries;
  std::istringstream in(out);
  std::string line, directory;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.back() == ':') {
      directory = line.substr(0, line.size() - 1);
      while (!directory.empty() && directory.back() == '/') directory.pop_back();
      continue;
    }
    std::istringstream f(line);
    ToolEntry e{};
    std::string mon, day, hm, year;
    f >> e.size >> mon >> day >> hm >> year;
    std::string name;
    std::getline(f, name);
    name = name.substr(1);
    e.directory = !name.empty() && name.back() == '/';
    if (e.directory) name.pop_back();
    if (name == "." || name == "..") continue;
    e.time = mon + " " + day + " " + hm + " " + year;
    entries[directory + "/" + name] = e;
  }
  return entries;
}

inline std::string ToolTime(int64_t ms) {
  const time_t t = static_cast<time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%b %d %H:%M %Y", &tm);
  return text;
}

// The fixture: directories, a long name with its DOS name, page files in the
// root and below it, a hibernation file, a file dated 1960, a hard link, a
// compressed directory, and enough files in one directory for index blocks.
struct Fixture {
  orvik_test::ScratchDir dir;
  std::string image = dir.Join("v.img");
  std::string mnt = dir.Join("mnt");
  int64_t old_mtime_ms = 0;
  bool compressed = false;
  void Make(uint32_t cluster = 4096) {
    ntfs_test::MakeNtfs(image, 24 << 20, 512, cluster);
    std::filesystem::create_directories(mnt);
    orvik_test::Mount m(image, mnt, "ntfs-3g");
    ASSERT_TRUE(m.ok());
    std::filesystem::create_directories(mnt + "/Dir/Inner");
    std::filesystem::create_directories(mnt + "/sub");
    std::filesystem::create_directories(mnt + "/many");
    orvik_test::WriteSeededFile(mnt + "/Dir/LongFileName.txt", 9000, 1);
    ASSERT_EQ(setxattr((mnt + "/Dir/LongFileName.txt").c_str(), "system.ntfs_dos_name", "LONGFI~1.TXT", 12, 0), 0);
    orvik_test::WriteSeededFile(mnt + "/Dir/Inner/deep", 5000, 2);
    orvik_test::WriteSeededFile(mnt + "/pagefile.sys", 65536, 3);
    orvik_test::WriteSeededFile(mnt + "/hiberfil.sys", 32768, 4);
    orvik_test::WriteSeededFile(mnt + "/sub/pagefile.sys", 20000, 5);
    orvik_test::WriteSeededFile(mnt + "/sub/keep", 7000, 6);
    orvik_test::WriteSeededFile(mnt + "/old", 3000, 7);
    ASSERT_EQ(link((mnt + "/Dir/LongFileName.txt").c_str(), (mnt + "/sub/hl").c_str()), 0);
    for (int i = 0; i < 300; ++i)
      orvik_test::WriteSeededFile(mnt + "/many/file_with_a_long_name_" + std::to_string(i), 600, i);
    // Compression where ntfs-3g allows it (clusters up to 4 KiB): new files inherit it.
    std::filesystem::create_directories(mnt + "/comp");
    const uint8_t attrib_be[4] = {0x00, 0x00, 0x08, 0x10};
    compressed = setxattr((mnt + "/comp").c_str(), "system.ntfs_attrib_be", attrib_be, 4, 0) == 0;
    for (int i = 0; i < 3; ++i) {
      std::ofstream f(mnt + "/comp/c" + std::to_string(i));
      for (int k = 0; k < 4000; ++k) f << "compressible text " << k % 7 << "\n";
    }
    struct timespec times[2] = {{-315619200, 0}, {-315619200, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (mnt + "/old").c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(stat((mnt + "/old").c_str(), &st), 0);
    old_mtime_ms = int64_t{st.st_mtime} * 1000;
  }
};

}  // namespace ntfs_listing
