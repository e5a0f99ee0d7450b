// XFS test helpers: a generated tree and its mkfs.xfs prototype file, version-4 volumes made from it, and a manifest read back with xfs_db.
#pragma once

#include <gtest/gtest.h>

#include "support/image_files.h"
#include "support/scratch.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace xfs_test {

// A generated tree: regular files (path -> contents) and symbolic links
// (path -> target), with the prototype file that makes mkfs.xfs copy it.
struct Tree {
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> links;
  std::string prototype;  // path of the prototype file
};

// `count` files of 0 to `max_bytes` pseudo-random bytes (fixed seed) in a
// few nested directories, every seventh with a symbolic link beside it.
inline Tree MakeTree(const std::string& root, uint32_t count, uint32_t max_bytes, uint32_t seed) {
  Tree t;
  std::mt19937 random(seed);
  orvik_test::RunToolOk({"mkdir", "-p", root});
  const std::vector<std::string> dirs = {"", "docs", "docs/old", "src", "src/deep", "src/deep/er"};
  std::map<std::string, std::vector<std::string>> lines;  // directory -> its entries' prototype lines
  for (uint32_t i = 0; i < count; ++i) {
    const std::string& dir = dirs[i % dirs.size()];
    const std::string name = "f" + std::to_string(i) + ".bin";
    const std::string rel = dir.empty() ? name : dir + "/" + name;
    const uint32_t size = i % 5 == 0 ? 0 : random() % (max_bytes + 1);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random());
    const std::string host = root + "/" + std::to_string(i);
    std::ofstream(host, std::ios::binary) << data;
    t.files["/" + rel] = data;
    lines[dir].push_back(name + " ---644 0 0 " + host);
    if (i % 7 == 3) {
      lines[dir].push_back("l" + std::to_string(i) + " l--777 0 0 " + name);
      t.links["/" + (dir.empty() ? "" : dir + "/") + "l" + std::to_string(i)] = name;
    }
  }
  // Nested directories in the prototype: each directory's entries, then its
  // subdirectories, then "$".
  std::function<void(const std::string&, std::ostream&)> emit = [&](const std::string& dir, std::ostream& out) {
    for (const std::string& line : lines[dir]) out << line << "\n";
    for (const std::string& sub : dirs) {
      if (sub.empty() || sub == dir) continue;
      const size_t slash = sub.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : sub.substr(0, slash);
      if (parent != dir) continue;
      out << sub.substr(slash == std::string::npos ? 0 : slash + 1) << " d--755 0 0\n";
      emit(sub, out);
    }
    out << "$\n";
  };
  t.prototype = root + "/prototype";
  std::ofstream proto(t.prototype);
  proto << "/dev/null\n0 0\nd--755 0 0\n";
  emit("", proto);
  return t;
}

// mkfs.xfs of a version-4 volume (or, with `version5`, the formatter's
// default) on a new sparse image of `bytes`. The formatter's size floor for
// real devices is lifted as for its own test suites.
inline void MakeXfs(const std::string& image, uint64_t bytes, const std::vector<std::string>& options,
                    const std::string& prototype = "", bool version5 = false) {
  orvik_test::MakeImage(image, bytes);
  setenv("TEST_DIR", "/tmp", 1);
  setenv("TEST_DEV", "none", 1);
  setenv("QA_CHECK_FS", "1", 1);
  std::vector<std::string> argv = {"mkfs.xfs", "-q", "-f"};
  if (!version5) argv.insert(argv.end(), {"-m", "crc=0"});
  argv.insert(argv.end(), options.begin(), options.end());
  if (!prototype.empty()) argv.insert(argv.end(), {"-p", prototype});
  argv.push_back(image);
  const orvik_test::ToolResult r = orvik_test::RunTool(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

// The number after "NAME = " in xfs_db's output.
inline uint64_t DbField(const std::string& out, const std::string& name) {
  const size_t at = out.find(name + " = ");
  if (at == std::string::npos) return ~uint64_t{0};
  return std::stoull(out.substr(at + name.size() + 3));
}

inline std::string Db(const std::string& image, const std::vector<std::string>& commands) {
  std::vector<std::string> argv = {"xfs_db", "-r"};
  for (const std::string& c : commands) argv.insert(argv.end(), {"-c", c});
  argv.push_back(image);
  return orvik_test::RunToolOk(argv);
}

// The contents of every regular file in `paths` as xfs_db maps it (its size,
// then its extents: startblock (ag/agblock) count), read from the image;
// one xfs_db run for all of them.
inline std::map<std::string, std::string> FileContents(const std::string& image, const std::vector<std::string>& paths) {
  const std::string sb = Db(image, {"sb 0", "p agblocks blocksize"});
  const uint64_t ag_blocks = DbField(sb, "agblocks"), block_size = DbField(sb, "blocksize");
  std::vector<std::string> commands;
  for (const std::string& p : paths) commands.insert(commands.end(), {"path " + p, "p core.size", "bmap"});
  std::istringstream in(Db(image, commands));
  std::map<std::string, std::string> out;
  std::string line, *data = nullptr;
  size_t next = 0;
  while (std::getline(in, line)) {
    uint64_t offset = 0, ag = 0, agblock = 0, count = 0, start = 0;
    if (line.rfind("core.size = ", 0) == 0) {
      if (next == paths.size()) break;
      data = &out[paths[next++]];
      data->assign(std::stoull(line.substr(12)), '\0');
      continue;
    }
    if (data == nullptr || std::sscanf(line.c_str(), "data offset %lu startblock %lu (%lu/%lu) count %lu", &offset,
                                       &start, &ag, &agblock, &count) != 5)
      continue;
    const std::vector<uint8_t> bytes =
        orvik_test::ReadBytes(image, (ag * ag_blocks + agblock) * block_size, count * block_size);
    for (uint64_t i = 0; i < bytes.size() && offset * block_size + i < data->size(); ++i)
      (*data)[offset * block_size + i] = static_cast<char>(bytes[i]);
  }
  return out;
}

// Every file's contents and every link's length on `image` equal the tree's.
inline void ExpectManifest(const std::string& image, const Tree& tree) {
  std::vector<std::string> paths;
  for (const auto& f : tree.files) paths.push_back(f.first);
  const std::map<std::string, std::string> got = FileContents(image, paths);
  ASSERT_EQ(got.size(), tree.files.size()) << image;
  for (const auto& f : tree.files) EXPECT_TRUE(got.at(f.first) == f.second) << image << ": " << f.first;
  std::vector<std::string> commands;
  for (const auto& l : tree.links) commands.insert(commands.end(), {"path " + l.first, "p core.size"});
  std::istringstream in(Db(image, commands));
  std::string line;
  auto link = tree.links.begin();
  while (std::getline(in, line) && link != tree.links.end())
    if (line.rfind("core.size = ", 0) == 0) {
      EXPECT_EQ(std::stoull(line.substr(12)), link->second.size()) << image << ": " << link->first;
      ++link;
    }
  EXPECT_TRUE(link == tree.links.end()) << image << ": links missing";
}

// xfs_repair -n reports nothing to mend.
inline void ExpectRepairClean(const std::string& image) {
  const orvik_test::ToolResult r = orvik_test::RunTool({"xfs_repair", "-n", "-f", image});
  EXPECT_EQ(r.status, 0) << image << "\n" << r.out << r.err;
}

}  // namespace xfs_test
