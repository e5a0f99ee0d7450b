// LZNT1 decoding: units written compressed by ntfs-3g against ntfscat, the chunk cases, and damaged data refused without a write.
#include "fs/ntfs/ntfs_lznt1.h"

#include "engine/engine_errors.h"
#include "foundation/common/byte_order.h"
#include "ntfs_test_support.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using resizer::DecompressLznt1Chunk;
using resizer::DecompressUnit;
using resizer::Lznt1ChunkEnd;

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// A unit buffer of `size` bytes holding `chunks` (headers included), then zeros.
std::vector<uint8_t> Unit(size_t size, const std::vector<uint8_t>& chunks) {
  std::vector<uint8_t> unit(size, 0);
  std::copy(chunks.begin(), chunks.end(), unit.begin());
  return unit;
}

std::vector<uint8_t> CompressedChunk(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> chunk(2);
  Common::PutLe16(chunk.data(), static_cast<uint16_t>(0xB000 | (data.size() - 1)));
  chunk.insert(chunk.end(), data.begin(), data.end());
  return chunk;
}

int CodeOf(std::vector<uint8_t>& unit) {
  return ntfs_test::CodeOf([&] { DecompressUnit(unit.data(), unit.size()); });
}

TEST(Lznt1, ChunkCases) {
  // "abc" then a token repeating it: position 3, 12 length bits, displacement
  // 3 and length 6 (token ((3 - 1) << 12) | (6 - 3)).
  std::vector<uint8_t> unit = Unit(8192, CompressedChunk(Bytes({0x08, 'a', 'b', 'c', 0x03, 0x20})));
  ASSERT_EQ(CodeOf(unit), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(unit.data()), 9), "abcabcabc");
  EXPECT_EQ(std::count(unit.begin() + 9, unit.end(), 0), 8192 - 9);

  // Displacement 1 repeats the previous byte, reading what it has just written.
  unit = Unit(8192, CompressedChunk(Bytes({0x02, 'z', 0x07, 0x00})));
  ASSERT_EQ(CodeOf(unit), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(unit.data()), 12), std::string(11, 'z') + std::string(1, '\0'));

  // A raw chunk (header 0x3FFF) is copied unchanged; a zero header after it
  // ends the unit and the rest reads as zeros.
  std::vector<uint8_t> raw = Bytes({0xFF, 0x3F});
  for (int i = 0; i < 4096; ++i) raw.push_back(static_cast<uint8_t>(i * 7 + 1));
  std::vector<uint8_t> both = raw;
  both.push_back(0);
  both.push_back(0);
  const std::vector<uint8_t> after = CompressedChunk(Bytes({0x00, 1, 2, 3, 4, 5, 6, 7, 8}));
  both.insert(both.end(), after.begin(), after.end());
  unit = Unit(8192, both);
  ASSERT_EQ(CodeOf(unit), 0);
  EXPECT_TRUE(std::equal(raw.begin() + 2, raw.end(), unit.begin()));
  EXPECT_EQ(std::count(unit.begin() + 4096, unit.end(), 0), 4096);

  // Eight literals at once, then a shorter tail of literals.
  unit = Unit(8192, CompressedChunk(Bytes({0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 9, 10})));
  ASSERT_EQ(CodeOf(unit), 0);
  EXPECT_EQ(std::vector<uint8_t>(unit.begin(), unit.begin() + 11), Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0}));
}

TEST(Lznt1, LengthBitsShrinkAsThePositionGrows) {
  // 17 literals, then at position 17 (11 length bits) a token of displacement
  // 17 and length 4: ((17 - 1) << 11) | (4 - 3) = 0x8001.
  std::vector<uint8_t> data = {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x00,
                               'i',  'j', 'k', 'l', 'm', 'n', 'o', 'p', 0x02, 'q', 0x01, 0x80};
  std::vector<uint8_t> out(4096);
  ASSERT_EQ(DecompressLznt1Chunk(out.data(), data.data(), data.data() + data.size()), Lznt1ChunkEnd::kComplete);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data())), "abcdefghijklmnopqabcd");
}

// Damaged data raises FullCopyingRequired and leaves the unit untouched.
TEST(Lznt1, DamagedDataIsReportedAndNothingIsWritten) {
  struct Case {
    const char* what;
    std::vector<uint8_t> chunks;
  };
  // A raw chunk, then a compressed one that says 4096 bytes follow where
  // only 4092 are left in the unit.
  std::vector<uint8_t> long_chunk = {0xFF, 0x3F};
  long_chunk.resize(2 + 4096, 'r');
  long_chunk.insert(long_chunk.end(), {0xFF, 0xBF});
  std::vector<uint8_t> short_raw = {0x00, 0x30};  // uncompressed, one byte
  short_raw.push_back('x');
  const std::vector<Case> cases = {
      {"a token as the first item", CompressedChunk(Bytes({0x01, 0x00, 0x10}))},
      {"a displacement before the chunk", CompressedChunk(Bytes({0x02, 'a', 0x00, 0x10}))},
      {"a token cut by the end of the chunk", CompressedChunk(Bytes({0x02, 'a', 0x00}))},
      {"a chunk longer than the unit", long_chunk},
      {"an uncompressed chunk shorter than 4096 bytes", short_raw},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> unit = Unit(8192, c.chunks);
    for (size_t i = c.chunks.size(); i < unit.size(); ++i) unit[i] = static_cast<uint8_t>(i);
    const std::vector<uint8_t> before = unit;
    EXPECT_EQ(CodeOf(unit), resizer::kResizeImpossibleCode) << c.what;
    EXPECT_EQ(unit, before) << c.what;
  }

  // A copy that would run past 4096 bytes.
  std::vector<uint8_t> data = {0x00};
  for (int i = 0; i < 8; ++i) data.push_back('a');
  for (int k = 0; k < 40; ++k) {
    data.push_back(0xFF);  // eight tokens of displacement 1
    for (int t = 0; t < 8; ++t) {
      data.push_back(0x1F);
      data.push_back(0x00);
    }
  }
  std::vector<uint8_t> out(4096, 0xEE);
  EXPECT_EQ(DecompressLznt1Chunk(out.data(), data.data(), data.data() + data.size()), Lznt1ChunkEnd::kDamaged);

  std::vector<uint8_t> unit(12288, 0);
  EXPECT_EQ(ntfs_test::CodeOf([&] { DecompressUnit(unit.data(), unit.size()); }), resizer::kInternalError);
}

// The runs of a file's unnamed data stream from ntfsinfo -v: (LCN or -1 for a hole, length).
std::vector<std::pair<long long, long long>> DataRuns(const std::string& image, const std::string& path) {
  const std::string out = orvik_test::RunToolOk({"ntfsinfo", "-v", "-F", path, image});
  std::vector<std::pair<long long, long long>> runs;
  std::istringstream lines(out);
  std::string line;
  bool in_runs = false;
  while (std::getline(lines, line)) {
    if (line.find("Runlist:") != std::string::npos) {
      in_runs = true;
      continue;
    }
    if (!in_runs) continue;
    std::istringstream fields(line);
    std::string vcn, lcn, length;
    if (!(fields >> vcn >> lcn >> length) || vcn.rfind("0x", 0) != 0) break;
    runs.emplace_back(lcn == "<HOLE>" ? -1 : std::stoll(lcn, nullptr, 16), std::stoll(length, nullptr, 16));
  }
  return runs;
}

// Text that compresses, with an incompressible 8 KiB block now and then, so
// that units hold compressed and raw chunks.
std::string Content(uint32_t seed, size_t bytes) {
  std::mt19937 rng(seed);
  const char* words[] = {"alpha ", "beta ", "gamma\n", "orvik ", "0123456789 ", "delta "};
  std::string out;
  while (out.size() < bytes) {
    if (rng() % 3000 == 0) {
      for (int i = 0; i < 8192; ++i) out.push_back(static_cast<char>(rng()));
    } else {
      out += words[rng() % 6];
    }
  }
  out.resize(bytes);
  return out;
}

TEST(Lznt1, UnitsWrittenByNtfs3gDecodeToWhatNtfscatReads) {
  if (!ntfs_test::HaveFuse()) GTEST_SKIP() << "needs FUSE and ntfs-3g";
  for (uint32_t cluster : {512u, 1024u, 2048u, 4096u}) {
    SCOPED_TRACE(cluster);
    orvik_test::ScratchDir dir;
    const std::string image = dir.Join("n.img"), mnt = dir.Join("m");
    ntfs_test::MakeNtfs(image, 32 << 20, 512, cluster);
    mkdir(mnt.c_str(), 0755);
    {
      orvik_test::Mount m(image, mnt, "ntfs-3g", "compression");
      ASSERT_TRUE(m.ok());
      mkdir((mnt + "/c").c_str(), 0755);
      const char flag[4] = {0x00, 0x00, 0x08, 0x00};  // FILE_ATTRIBUTE_COMPRESSED, big-endian
      ASSERT_EQ(setxattr((mnt + "/c").c_str(), "system.ntfs_attrib_be", flag, 4, 0), 0);
      std::ofstream(mnt + "/c/text", std::ios::binary) << Content(cluster, 600 * 1024 + 123);
    }
    const std::string expected = orvik_test::RunToolOk({"ntfscat", "-f", image, "/c/text"});
    ASSERT_EQ(expected.size(), 600u * 1024 + 123);
    const auto runs = DataRuns(image, "/c/text");
    ASSERT_FALSE(runs.empty());

    // Every unit is 16 clusters; one followed by a hole holds LZNT1 data.
    const uint64_t unit_bytes = 16ull * cluster;
    std::vector<uint8_t> stream;
    std::vector<bool> compressed;
    std::vector<long long> clusters;  // LCN per VCN, -1 for holes
    for (const auto& run : runs)
      for (long long i = 0; i < run.second; ++i) clusters.push_back(run.first < 0 ? -1 : run.first + i);
    ASSERT_EQ(clusters.size() % 16, 0u);
    int decoded = 0;
    for (size_t u = 0; u < clusters.size() / 16; ++u) {
      std::vector<uint8_t> unit(unit_bytes, 0);
      bool hole = false;
      for (size_t k = 0; k < 16; ++k) {
        const long long lcn = clusters[u * 16 + k];
        if (lcn < 0) {
          hole = true;
          continue;
        }
        const std::vector<uint8_t> c = orvik_test::ReadBytes(image, static_cast<uint64_t>(lcn) * cluster, cluster);
        std::copy(c.begin(), c.end(), unit.begin() + k * cluster);
      }
      if (hole && clusters[u * 16] >= 0) {
        ASSERT_EQ(ntfs_test::CodeOf([&] { DecompressUnit(unit.data(), unit.size()); }), 0) << "unit " << u;
        ++decoded;
      }
      const size_t from = u * unit_bytes;
      const size_t n = std::min<size_t>(unit_bytes, expected.size() - std::min(expected.size(), from));
      EXPECT_EQ(std::string(reinterpret_cast<char*>(unit.data()), n), expected.substr(from, n)) << "unit " << u;
    }
    EXPECT_GT(decoded, 0);
  }
}

}  // namespace
