// The one manifest of the family tests: a walk of a tree into entries of every part a copy keeps, and their lines.
#include "support/tree_manifest.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "support/scratch.h"

namespace orvik_test {
namespace {

char KindOf(mode_t mode) {
  if (S_ISREG(mode)) return 'f';
  if (S_ISDIR(mode)) return 'd';
  if (S_ISLNK(mode)) return 'l';
  if (S_ISCHR(mode)) return 'c';
  if (S_ISBLK(mode)) return 'b';
  if (S_ISFIFO(mode)) return 'p';
  if (S_ISSOCK(mode)) return 's';
  return '?';
}

std::string Xattrs(const std::string& path) {
  std::vector<char> names(65536);
  const ssize_t n = llistxattr(path.c_str(), names.data(), names.size());
  if (n <= 0) return "";
  std::vector<std::string> list;
  for (ssize_t at = 0; at < n;) {
    const std::string name(names.data() + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    std::vector<char> value(65536);
    const ssize_t v = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    list.push_back(name + "=" + std::string(value.data(), v > 0 ? static_cast<size_t>(v) : 0));
  }
  std::sort(list.begin(), list.end());
  std::string out;
  for (const std::string& s : list) out += s + ";";
  return out;
}

void Walk(const std::string& root, const std::string& rel, TreeManifest& out, std::map<ino_t, std::string>& first) {
  DIR* d = opendir((root + rel).c_str());
  ASSERT_NE(d, nullptr) << root + rel;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string r = rel + "/" + name, p = root + r;
    struct stat st {};
    ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
    ManifestEntry& e = out[r];
    e.kind = KindOf(st.st_mode);
    e.mode = st.st_mode;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    e.links = st.st_nlink;
    e.size = static_cast<uint64_t>(st.st_size);
    e.atime = st.st_atim;
    e.mtime = st.st_mtim;
    e.ctime = st.st_ctim;
    e.xattrs = Xattrs(p);
    if (e.kind == 'f') {
      e.contents = Md5OfFile(p);
      e.first_path = first.emplace(st.st_ino, r).first->second;
    } else if (e.kind == 'l') {
      std::vector<char> target(4096);
      const ssize_t n = readlink(p.c_str(), target.data(), target.size());
      e.contents = std::string(target.data(), n > 0 ? static_cast<size_t>(n) : 0);
    } else if (e.kind == 'c' || e.kind == 'b') {
      e.contents = std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev));
    }
    if (e.kind == 'd') Walk(root, r, out, first);
  }
}

std::string Time(const timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); }

}  // namespace

TreeManifest TakeTreeManifest(const std::string& root) {
  TreeManifest out;
  std::map<ino_t, std::string> first;
  Walk(root, "", out, first);
  return out;
}

std::map<std::string, std::string> ManifestLines(const TreeManifest& manifest, uint32_t fields,
                                                 const std::string& kinds) {
  std::map<std::string, std::string> out;
  for (const auto& [path, e] : manifest) {
    if (kinds.find(e.kind) == std::string::npos) continue;
    // Part by part, in the order a reader of a diff looks for them:
    // "100644 0:0 n1 s10 a1.2 m1.2 c1.2 x md5 <hex> as /first", "... -> target",
    // "... dev 1,3"; a directory's contents part is empty.
    std::vector<std::string> parts;
    auto add = [&](uint32_t field, const std::string& part) {
      if ((fields & field) && !part.empty()) parts.push_back(part);
    };
    std::ostringstream mode;
    mode << std::oct << e.mode;
    std::string contents;
    if (e.kind == 'f') contents = "md5 " + e.contents;
    if (e.kind == 'l') contents = "-> " + e.contents;
    if (e.kind == 'c' || e.kind == 'b') contents = "dev " + e.contents;
    add(kManifestKind, std::string(1, e.kind));
    add(kManifestMode, mode.str());
    add(kManifestOwner, std::to_string(e.uid) + ":" + std::to_string(e.gid));
    add(kManifestLinks, "n" + std::to_string(e.links));
    add(kManifestSize, "s" + std::to_string(e.size));
    add(kManifestTimes, "a" + Time(e.atime) + " m" + Time(e.mtime) + " c" + Time(e.ctime));
    add(kManifestXattrs, "x" + e.xattrs);
    add(kManifestContents, contents);
    if (e.kind == 'f') add(kManifestHardLinks, "as " + e.first_path);
    std::string line;
    for (const std::string& part : parts) line += (line.empty() ? "" : " ") + part;
    out[path] = line;
  }
  return out;
}

std::map<std::string, std::string> TreeLines(const std::string& root, uint32_t fields, const std::string& kinds) {
  return ManifestLines(TakeTreeManifest(root), fields, kinds);
}

}  // namespace orvik_test
