// A test disk that serves a FAT volume in the legacy chunked image layout, built from a flat image of the volume.
#include "support/legacy_image_disk.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace orvik_test {
namespace {

constexpr unsigned kSiteFile = 0x30200030;
constexpr int kInternal = 0x70001;

uint32_t Le16(const uint8_t* p) { return p[0] | uint32_t{p[1]} << 8; }
uint32_t Le32(const uint8_t* p) { return Le16(p) | Le16(p + 2) << 16; }

}  // namespace

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

LegacyImageDisk::LegacyImageDisk(const std::vector<uint8_t>& v, uint32_t k, uint32_t reported_chunk_bytes) {
  // The parameter block, as mkfs.fat writes it (the tests' volumes only).
  const uint32_t ss = Le16(&v[11]), spc = v[13], reserved = Le16(&v[14]), fats = v[16], root_entries = Le16(&v[17]);
  const uint32_t total = Le16(&v[19]) != 0 ? Le16(&v[19]) : Le32(&v[32]);
  const uint32_t spf = Le16(&v[22]) != 0 ? Le16(&v[22]) : Le32(&v[36]);
  const uint32_t root_sectors = (root_entries * 32 + ss - 1) / ss;
  const uint64_t data = reserved + uint64_t{fats} * spf + root_sectors;
  const uint32_t clusters = static_cast<uint32_t>((total - data) / spc);
  const uint32_t bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
  const uint32_t in_use = bits == 32 && (Le16(&v[40]) & 0x80) != 0 ? (Le16(&v[40]) & 0xF) : 0;
  const uint64_t fat_start = reserved + uint64_t{spf} * in_use;
  const uint32_t cluster_bytes = ss * spc;
  chunk_bytes_ = reported_chunk_bytes != 0 ? reported_chunk_bytes : k * cluster_bytes;
  SetSectorSize(ss);
  SetSectorCount(v.size() / ss);

  auto entry = [&](uint32_t n) -> uint32_t {
    const uint8_t* f = &v[fat_start * ss];
    if (bits == 12) {
      const uint32_t pair = Le16(f + n * 3 / 2);
      return (n & 1) != 0 ? pair >> 4 : pair & 0xFFF;
    }
    return bits == 16 ? Le16(f + n * 2) : Le32(f + n * 4) & 0x0FFFFFFF;
  };
  const uint32_t bad = bits == 12 ? 0xFF7 : bits == 16 ? 0xFFF7 : 0x0FFFFFF7;
  // next[i]: the cluster index after i, -1 at the end, -2 free or bad.
  std::vector<int64_t> next(clusters, -2);
  std::vector<bool> has_predecessor(clusters, false);
  for (uint32_t i = 0; i < clusters; ++i) {
    const uint32_t e = entry(i + 2);
    if (e == 0 || e == bad) continue;
    if (e >= 2 && e - 2 < clusters) {
      next[i] = e - 2;
      has_predecessor[e - 2] = true;
    } else {
      next[i] = -1;
    }
  }
  // Blocks along every chain; the generated FAT links block starts.
  std::vector<uint32_t> generated(clusters + 2, 0);
  generated[0] = entry(0);
  generated[1] = entry(1);
  for (uint32_t head = 0; head < clusters; ++head) {
    if (next[head] == -2 || has_predecessor[head]) continue;
    int64_t c = head;
    uint32_t previous_start = 0;
    bool first = true;
    while (c >= 0) {
      const uint32_t start = static_cast<uint32_t>(c);
      std::vector<uint8_t> bytes;
      for (uint32_t n = 0; n < k && c >= 0; ++n) {
        const uint8_t* from = &v[(data + uint64_t{static_cast<uint32_t>(c)} * spc) * ss];
        bytes.insert(bytes.end(), from, from + cluster_bytes);
        c = next[static_cast<uint32_t>(c)];
      }
      chunks_[data + uint64_t{start} * spc] = std::move(bytes);
      block_starts_.push_back(start);
      if (!first) generated[previous_start + 2] = start + 2;
      generated[start + 2] = 0x0FFFFFFF;
      previous_start = start;
      first = false;
    }
  }
  std::sort(block_starts_.begin(), block_starts_.end());
  std::vector<uint8_t> fat(uint64_t{spf} * ss, 0);
  for (uint32_t n = 0; n < clusters + 2; ++n) {
    const uint32_t e = generated[n];
    if (bits == 12) {
      uint8_t* p = &fat[n * 3 / 2];
      if ((n & 1) != 0) {
        p[0] = static_cast<uint8_t>((p[0] & 0x0F) | (e & 0xF) << 4);
        p[1] = static_cast<uint8_t>(e >> 4);
      } else {
        p[0] = static_cast<uint8_t>(e);
        p[1] = static_cast<uint8_t>((p[1] & 0xF0) | ((e >> 8) & 0xF));
      }
    } else if (bits == 16) {
      fat[n * 2] = static_cast<uint8_t>(e);
      fat[n * 2 + 1] = static_cast<uint8_t>(e >> 8);
    } else {
      for (int b = 0; b < 4; ++b) fat[n * 4 + b] = static_cast<uint8_t>(e >> (8 * b));
    }
  }
  // Region chunks.
  const uint64_t chunk_sectors = chunk_bytes_ / ss;
  auto region = [&](uint64_t from, uint64_t to, const uint8_t* source) {
    for (uint64_t at = from; at < to; at += chunk_sectors) {
      const uint64_t n = std::min(chunk_sectors, to - at);
      chunks_[at].assign(source + (at - from) * ss, source + (at - from + n) * ss);
    }
  };
  region(0, reserved, v.data());
  region(fat_start, fat_start + spf, fat.data());
  region(reserved + uint64_t{fats} * spf, data, &v[(reserved + uint64_t{fats} * spf) * ss]);
}

Common::Error LegacyImageDisk::Op(Fdisk::DiskOp, uint64_t, void*, uint64_t) {
  return Common::Error(1, kSiteFile, kInternal, "Internal error: a legacy image is read by ranges only");
}

Common::Error LegacyImageDisk::ReadRange(uint64_t sector, uint64_t byte_offset, uint64_t byte_length, void* buffer) {
  ++range_reads_;
  const auto it = chunks_.find(sector);
  if (it == chunks_.end()) return Common::Error(2, kSiteFile, kInternal, "Internal error: no chunk at that sector");
  if (byte_offset > chunk_bytes_ || byte_length > chunk_bytes_ - byte_offset)
    return Common::Error(3, kSiteFile, kInternal, "Internal error: range beyond the chunk");
  uint8_t* out = static_cast<uint8_t*>(buffer);
  std::memset(out, 0, byte_length);
  const std::vector<uint8_t>& stored = it->second;
  if (byte_offset < stored.size())
    std::memcpy(out, stored.data() + byte_offset, std::min<uint64_t>(byte_length, stored.size() - byte_offset));
  return Common::Error();
}

}  // namespace orvik_test
