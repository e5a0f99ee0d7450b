// Randomly damaged ext volumes (fixed seeds) through recognition, the quick and full control-structure reading, the used-block bitmap (also through a snapshot disk) and the check: an error value or a sound result, never a crash, a hang or a huge allocation.
#include "fs/ext/ext2_processor.h"
#include "tests/fs/ext/ext_test_support.h"

#include "engine/engine_errors.h"
#include "support/frozen_copy_disk.h"
#include "support/memory_disk.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>

namespace {

using ext_test::MakeExt;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

constexpr uint32_t kCases = 160;

struct Region {
  std::string kind;
  std::string what;
  uint64_t offset;
  uint32_t length;
};

struct Base {
  const char* name;
  uint32_t type;
  uint64_t bytes;
  std::vector<std::string> options;
};

uint64_t Field(const std::map<std::string, std::string>& f, const std::string& name) {
  const auto it = f.find(name);
  return it == f.end() ? 0 : std::stoull(it->second);
}

// Every "(KEY):N" or "(KEY): N" number in debugfs's stat output, for keys IND, DIND, TIND and ETB0..ETB4.
std::vector<uint64_t> MappingBlocks(const std::string& stat) {
  std::vector<uint64_t> out;
  for (const char* key : {"(IND):", "(DIND):", "(TIND):", "(ETB0):", "(ETB1):", "(ETB2):"}) {
    for (size_t at = stat.find(key); at != std::string::npos; at = stat.find(key, at + 1)) {
      size_t p = at + std::strlen(key);
      while (p < stat.size() && stat[p] == ' ') ++p;
      if (p < stat.size() && std::isdigit(static_cast<unsigned char>(stat[p]))) out.push_back(std::stoull(stat.substr(p)));
    }
  }
  return out;
}

// The regions worth damaging of one volume, found by the real tools: the
// superblock, the descriptor table, the first inode-table blocks, the
// directory blocks and the mapping blocks (indirect blocks or extent nodes).
std::vector<Region> FindRegions(const std::string& image) {
  const auto header = ext_test::DumpHeader(image);
  const uint32_t bs = static_cast<uint32_t>(Field(header, "Block size"));
  const uint64_t first = Field(header, "First block");
  std::vector<Region> regions = {{"superblock", "superblock", 1024, 1024},
                                 {"descriptors", "descriptors", (first + 1) * bs, bs}};
  const std::string dump = RunToolOk({"dumpe2fs", image});
  const size_t at = dump.find("Inode table at ");
  const uint64_t table = std::stoull(dump.substr(at + 15));
  regions.push_back({"inode table", "inode table", table * bs, 4 * bs});
  for (const char* dir : {"/", "/d", "/d/e"}) {
    const std::string out = RunToolOk({"debugfs", "-R", std::string("bmap ") + dir + " 0", image});
    regions.push_back({"directory", std::string("directory ") + dir, std::stoull(out) * bs, bs});
  }
  for (const char* file : {"/big", "/d/e/holes"}) {
    for (uint64_t b : MappingBlocks(RunToolOk({"debugfs", "-R", std::string("stat ") + file, image})))
      regions.push_back({"mapping", std::string("mapping of ") + file, b * bs, bs});
  }
  return regions;
}

void MakeSource(const std::string& dir) {
  mkdir(dir.c_str(), 0755);
  mkdir((dir + "/d").c_str(), 0755);
  mkdir((dir + "/d/e").c_str(), 0755);
  uint32_t seed = 40;
  for (uint32_t i = 0; i < 24; ++i)
    orvik_test::WriteFile(dir + (i % 3 == 0 ? "/d/e/f" : "/d/f") + std::to_string(i),
                          orvik_test::RandomBytes(size_t{i} * i * 700, seed++));
  orvik_test::WriteFile(dir + "/big", orvik_test::RandomBytes(2u << 20, 3));
  orvik_test::WriteFile(dir + "/d/e/holes", {});
  for (uint32_t k = 0; k < 10; ++k) orvik_test::WriteBytes(dir + "/d/e/holes", k * 40960, orvik_test::RandomBytes(2048, 60 + k));
  link((dir + "/d/f1").c_str(), (dir + "/d/e/hard").c_str());
  symlink("f1", (dir + "/d/fast").c_str());
  symlink(std::string(300, 'z').c_str(), (dir + "/d/slow").c_str());
}

long MaxRssKiB() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// One step on a fresh processor over the damaged bytes: the code it raised
// (0 on success). Anything but a Common::Error fails the test.
// With `snapshot` the processor reads a frozen copy that reports its block bitmap.
template <class Step>
int RunStep(const std::vector<uint8_t>& bytes, uint32_t type, const std::string& label, Step step, bool snapshot = false) {
  orvik_test::MemoryDisk memory(512, bytes);
  std::unique_ptr<orvik_test::FrozenCopyDisk> frozen;
  if (snapshot) frozen = std::make_unique<orvik_test::FrozenCopyDisk>(memory);
  orvik_test::MemoryDisk& disk = snapshot ? *frozen : memory;
  std::unique_ptr<resizer::FSProcessor> p = resizer::CreateProcessor(type);
  p->SetPlacement(&disk, 0, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  try {
    p->ReadSuperblock();
    step(*p);
  } catch (const Common::Error& e) {
    return e.GetCode();
  } catch (const std::exception& e) {
    ADD_FAILURE() << label << ": " << e.what();
    return -1;
  }
  // Write requests are refused by nothing here: none may have been made.
  EXPECT_EQ(disk.writes(), 0u) << label;
  return 0;
}

class ExtRandomDamage : public ::testing::TestWithParam<Base> {};

TEST_P(ExtRandomDamage, ErrorValueOrSoundResult) {
  const Base& b = GetParam();
  ScratchDir dir;
  MakeSource(dir.Join("src"));
  const std::string image = dir.Join("v.img");
  std::vector<std::string> options = b.options;
  options.insert(options.end(), {"-d", dir.Join("src")});
  MakeExt(image, b.bytes, options);
  RunToolOk({"debugfs", "-w", "-R", "ea_set /d/f4 user.x " + std::string(200, 'q'), image});
  // Regions by kind, so that every kind is damaged about as often.
  std::map<std::string, std::vector<Region>> kinds;
  for (const Region& r : FindRegions(image)) kinds[r.kind].push_back(r);
  ASSERT_EQ(kinds.size(), 5u);
  const std::vector<uint8_t> clean = orvik_test::ReadBytes(image, 0, b.bytes);
  const long rss_before = MaxRssKiB();

  std::map<int, uint32_t> codes;
  for (uint32_t seed = 1; seed <= kCases; ++seed) {
    std::mt19937 rng(seed * 7919u + b.type);
    const std::vector<Region>& of_kind = std::next(kinds.begin(), rng() % kinds.size())->second;
    const Region& r = of_kind[rng() % of_kind.size()];
    std::vector<uint8_t> bytes = clean;
    std::ostringstream label;
    label << b.name << " seed " << seed << " " << r.what << ":";
    const uint32_t edits = 1 + rng() % 4;
    for (uint32_t k = 0; k < edits; ++k) {
      const uint64_t at = r.offset + rng() % r.length;
      switch (rng() % 3) {
        case 0:  // a random byte
          bytes[at] = static_cast<uint8_t>(rng());
          label << " byte@" << at;
          break;
        case 1:  // one bit flipped
          bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
          label << " bit@" << at;
          break;
        default: {  // an aligned 32-bit field set to a small, large or random value
          const uint64_t w = at & ~uint64_t{3};
          const uint32_t values[] = {0, 1, 2, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x10000u, static_cast<uint32_t>(rng())};
          const uint32_t v = values[rng() % 7];
          for (int i = 0; i < 4 && w + i < bytes.size(); ++i) bytes[w + i] = static_cast<uint8_t>(v >> (8 * i));
          label << " word@" << w << "=" << v;
        }
      }
    }
    const auto start = std::chrono::steady_clock::now();
    const int full = RunStep(bytes, b.type, label.str() + " full", [&](resizer::FSProcessor& p) {
      p.ReadControlStructures(0, nullptr);
      resizer::PartitionInformation info;
      p.GetPartitionInformation(info);
      EXPECT_LE(info.minimal_size, info.fs_size) << label.str();
    });
    RunStep(bytes, b.type, label.str() + " quick", [&](resizer::FSProcessor& p) {
      p.ReadControlStructures(1, nullptr);
      resizer::PartitionInformation info;
      p.GetPartitionInformation(info);
      EXPECT_LE(info.minimal_size, info.fs_size) << label.str();
    });
    RunStep(bytes, b.type, label.str() + " bitmap", [&](resizer::FSProcessor& p) {
      Bitmap used;
      p.GetBitmap(used);
      resizer::PartitionInformation info;
      p.GetPartitionInformation(info);
      // One bit per block of the volume, and no more blocks than sectors.
      EXPECT_GT(used.End(), 0u) << label.str();
      EXPECT_LE(uint64_t{used.End()}, info.fs_size) << label.str();
    });
    RunStep(bytes, b.type, label.str() + " check then bitmap", [&](resizer::FSProcessor& p) {
      p.ReadControlStructures(0, nullptr);
      Bitmap used;
      p.GetBitmap(used);
    });
    RunStep(
        bytes, b.type, label.str() + " snapshot bitmap",
        [&](resizer::FSProcessor& p) {
          Bitmap used;
          p.GetBackupBitmap(used);
        },
        true);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 30.0) << label.str() << ": the steps took " << seconds << " s";
    // A disk value never reaches an internal invariant.
    EXPECT_NE(full, resizer::kInternalError) << label.str();
    ++codes[full];
  }
  // No step allocated far beyond what the volume justifies.
  EXPECT_LT(MaxRssKiB() - rss_before, 512 * 1024) << b.name;
  std::ostringstream summary;
  for (const auto& c : codes) summary << std::hex << " 0x" << c.first << std::dec << ": " << c.second;
  RecordProperty("codes", summary.str());
  // Most damage is found: the table is not a table of no-ops.
  EXPECT_GT(kCases - codes[0], kCases / 8) << summary.str();
}

INSTANTIATE_TEST_SUITE_P(
    Bases, ExtRandomDamage,
    ::testing::Values(Base{"ext2_1k", resizer::kFSExt2, 8u << 20, {"-t", "ext2", "-b", "1024", "-I", "128", "-N", "128"}},
                      Base{"ext3_2k", resizer::kFSExt3, 16u << 20, {"-t", "ext3", "-b", "2048", "-N", "128"}},
                      Base{"ext4_1k", resizer::kFSExt4, 8u << 20,
                           {"-t", "ext4", "-b", "1024", "-N", "128", "-O", std::string(ext_test::kExt4Features) + ",uninit_bg"}}),
    [](const ::testing::TestParamInfo<Base>& i) { return std::string(i.param.name); });

}  // namespace
