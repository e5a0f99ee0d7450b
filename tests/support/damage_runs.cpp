// Check verdicts of one processor on an image, and bounded runs of randomly damaged copies of a volume held against the peer checker.
#include "support/damage_runs.h"

#include "engine/file_disk.h"
#include "engine/fs_processor.h"
#include "engine/fs_registry.h"
#include "support/memory_disk.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>

namespace orvik_test {

namespace {

std::string Narrow(const Common::Utf16String& text) {
  std::string out;
  for (unsigned short c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

CheckVerdict CheckDisk(Fdisk::SimpleDisk& disk, uint32_t type) {
  CheckVerdict v;
  std::unique_ptr<resizer::FSProcessor> p = resizer::CreateProcessor(type);
  p->SetPlacement(&disk, 0, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  try {
    p->ReadSuperblock();
    p->ReadControlStructures(0, nullptr);
  } catch (const Common::Error& e) {
    v.code = e.GetCode();
    Common::Utf16String text;
    e.GetText(text);
    v.text = Narrow(text);
  }
  v.findings = p->findings().all();
  return v;
}

}  // namespace

bool CheckVerdict::Mentions(const std::string& part) const {
  if (text.find(part) != std::string::npos) return true;
  for (const resizer::CheckFinding& f : findings)
    if (f.where.find(part) != std::string::npos || f.what.find(part) != std::string::npos) return true;
  return false;
}

std::string CheckVerdict::Describe() const {
  std::ostringstream out;
  out << std::hex << "code 0x" << code << std::dec << " \"" << text << "\"";
  for (const resizer::CheckFinding& f : findings)
    out << "; [" << std::hex << f.code << std::dec << "/" << f.flag << "] " << f.where << ": " << f.what;
  return out.str();
}

void ExpectFound(const CheckVerdict& v, int error, uint32_t code, bool by_flag, const std::string& mention) {
  EXPECT_FALSE(v.sound()) << v.Describe();
  if (error != 0) {
    EXPECT_EQ(v.code, error) << v.Describe();
  }
  if (code != ~0u) {
    bool found = false;
    for (const resizer::CheckFinding& f : v.findings) found = found || (by_flag ? f.flag : f.code) == code;
    EXPECT_TRUE(found) << v.Describe();
  }
  EXPECT_TRUE(v.Mentions(mention)) << v.Describe();
  for (const resizer::CheckFinding& f : v.findings) EXPECT_FALSE(f.where.empty()) << v.Describe();
  // An error names its place after its class's text: "... (inode 12, ...)".
  if (v.code != 0) {
    EXPECT_NE(v.text.find('('), std::string::npos) << v.Describe();
  }
}

CheckVerdict CheckBytes(const std::vector<uint8_t>& bytes, uint32_t type) {
  MemoryDisk disk(512, bytes);
  return CheckDisk(disk, type);
}

CheckVerdict CheckImage(const std::string& image, uint32_t type) {
  Common::Error error;
  std::unique_ptr<resizer::FileDisk> disk(resizer::FileDisk::Open(image, false, 512, error));
  if (disk == nullptr) {
    CheckVerdict v;
    v.code = error.GetCode() != 0 ? error.GetCode() : -1;
    v.text = "cannot open " + image;
    return v;
  }
  return CheckDisk(*disk, type);
}

std::string DamageCounts::Summary() const {
  std::ostringstream out;
  out << images << " images, the peer rejects " << peer_rejects << ", called sound of those " << sound_of_rejected
      << ", flagged where the peer accepts " << flagged_of_accepted;
  for (size_t i = 0; i < misses.size() && i < 20; ++i) out << "\n  sound: " << misses[i];
  return out.str();
}

DamageCounts RunRandomDamage(const std::vector<uint8_t>& clean, const std::vector<DamageRegion>& regions, uint32_t type,
                             uint32_t seed, uint32_t count, double seconds,
                             const std::function<bool(const std::string&)>& peer_rejects,
                             const std::string& scratch_image) {
  if (const char* n = std::getenv("ORVIK_DAMAGE_IMAGES")) {
    count = static_cast<uint32_t>(std::strtoul(n, nullptr, 10));
    seconds = 1e9;
  }
  DamageCounts counts;
  if (regions.empty()) return counts;
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t k = 1; k <= count; ++k) {
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds) break;
    std::mt19937 rng(seed * 104729u + k);
    const DamageRegion& r = regions[rng() % regions.size()];
    std::vector<uint8_t> bytes = clean;
    std::ostringstream label;
    label << "image " << k << " " << r.what << ":";
    const uint32_t edits = 1 + rng() % 4;
    for (uint32_t e = 0; e < edits; ++e) {
      const uint64_t at = r.offset + rng() % r.length;
      if (at >= bytes.size()) continue;
      switch (rng() % 3) {
        case 0:
          bytes[at] = static_cast<uint8_t>(rng());
          label << " byte@" << at;
          break;
        case 1:
          bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
          label << " bit@" << at;
          break;
        default: {
          const uint64_t w = at & ~uint64_t{3};
          const uint32_t values[] = {0, 1, 2, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x10000u, static_cast<uint32_t>(rng())};
          const uint32_t v = values[rng() % 7];
          for (int i = 0; i < 4 && w + i < bytes.size(); ++i) bytes[w + i] = static_cast<uint8_t>(v >> (8 * i));
          label << " word@" << w << "=" << v;
        }
      }
    }
    if (bytes == clean) continue;
    ++counts.images;
    MakeImage(scratch_image, 0);
    WriteBytes(scratch_image, 0, bytes);
    const bool rejected = peer_rejects(scratch_image);
    const CheckVerdict verdict = CheckBytes(bytes, type);
    if (rejected) {
      ++counts.peer_rejects;
      if (verdict.sound()) {
        ++counts.sound_of_rejected;
        counts.misses.push_back(label.str());
        // Runs by hand keep each missed image for the peer's own words.
        if (const char* keep = std::getenv("ORVIK_DAMAGE_KEEP")) {
          const std::string kept = std::string(keep) + "/" + std::to_string(type) + "-" + std::to_string(k) + ".img";
          MakeImage(kept, 0);
          WriteBytes(kept, 0, bytes);
        }
      }
    } else if (!verdict.sound()) {
      ++counts.flagged_of_accepted;
    }
  }
  return counts;
}

}  // namespace orvik_test
