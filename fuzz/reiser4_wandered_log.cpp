// Fuzz target: the Reiser4 wandered log (the head chain, record chains and their pairs) collected, validated, marked for a copy and replayed over a damaged volume.
//
// The volume is built here: 256 blocks of 4 KiB with master, format and
// status blocks, one bitmap block, and a log of two committed transactions
// not yet written home (heads 100 and 110, records 101 and 111, four pairs).
// Byte 0 of the input picks the run: even marks the used blocks as a copy
// would (the volume must not be written), odd replays. The input's further
// 4-byte groups patch the journal header and footer, the heads and the
// records (fuzz edit groups). Only error values may come out.
#include "engine/bitmap.h"
#include "engine/engine_errors.h"
#include "engine/new_handler_guard.h"
#include "foundation/common/adler32.h"
#include "foundation/common/byte_order.h"
#include "fs/reiser4/reiser4_processor.h"
#include "support/fuzz_edits.h"
#include "support/memory_disk.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kB = 4096;
constexpr uint32_t kBlocks = 256;
constexpr uint32_t kUsedBelow = 30;  // the fixed area, the root and a few tree blocks

uint8_t* Block(std::vector<uint8_t>& v, uint32_t b) { return v.data() + size_t{b} * kB; }

void Head(std::vector<uint8_t>& v, uint32_t at, uint64_t id, uint32_t records, uint64_t previous, uint32_t first) {
  uint8_t* h = Block(v, at);
  std::memcpy(h, "TxMagic4", 8);
  Common::PutLe64(h + 8, id);
  Common::PutLe32(h + 16, records);
  Common::PutLe64(h + 24, previous);
  Common::PutLe64(h + 32, first);
  Common::PutLe64(h + 40, kBlocks - kUsedBelow);
  Common::PutLe64(h + 48, 3);
  Common::PutLe64(h + 56, 70);
}

void Record(std::vector<uint8_t>& v, uint32_t at, uint32_t next, const std::vector<uint32_t>& pairs) {
  uint8_t* r = Block(v, at);
  std::memcpy(r, "LogMagc4", 8);
  Common::PutLe32(r + 8, 1);
  Common::PutLe32(r + 12, 1);
  Common::PutLe64(r + 24, next);
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    Common::PutLe64(r + 32 + 8 * i, pairs[i]);
    Common::PutLe64(r + 40 + 8 * i, pairs[i + 1]);
  }
}

std::vector<uint8_t> Template() {
  std::vector<uint8_t> v(size_t{kBlocks} * kB, 0);
  uint8_t* master = Block(v, 16);
  std::memcpy(master, "ReIsEr4", 7);
  Common::PutLe16(master + 18, kB);
  std::memcpy(master + 36, "fuzz", 4);
  uint8_t* format = Block(v, 17);
  Common::PutLe64(format + 0, kBlocks);
  Common::PutLe64(format + 8, kBlocks - kUsedBelow);
  Common::PutLe64(format + 16, 23);
  Common::PutLe64(format + 24, 70);
  Common::PutLe64(format + 32, 3);
  std::memcpy(format + 52, "ReIsEr40FoRmAt", 14);
  std::memcpy(Block(v, 21), "ReiSeR4StATusBl", 15);
  uint8_t* bitmap = Block(v, 18);
  for (uint32_t b = 0; b < kUsedBelow; ++b) bitmap[4 + b / 8] |= static_cast<uint8_t>(1u << (b % 8));
  Common::PutLe32(bitmap, Common::Adler32(bitmap + 4, kB - 4));
  // Two transactions after the last flushed one (head 0 in the footer).
  Head(v, 100, 1, 1, 0, 101);
  Record(v, 101, 100, {23, 104, 16, 105});
  Head(v, 110, 2, 1, 100, 111);
  Record(v, 111, 110, {24, 114, 25, 115});
  for (uint32_t w : {104u, 105u, 114u, 115u}) std::memset(Block(v, w), static_cast<int>(w), kB);
  std::memcpy(Block(v, 105), master, kB);
  Common::PutLe64(Block(v, 19), 110);
  return v;
}

const std::vector<orvik_test::FuzzRegion> kRegions = {
    {19 * kB, 16}, {20 * kB, 32}, {100 * kB, 64}, {101 * kB, 96}, {110 * kB, 64}, {111 * kB, 96},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> base = Template();
  resizer::NewHandlerGuard guard;
  std::vector<uint8_t> bytes = base;
  orvik_test::ApplyFuzzEdits(data, size, 1, kRegions, bytes);
  const bool replay = size > 0 && (data[0] & 1) != 0;
  orvik_test::MemoryDisk disk(512, bytes);
  resizer::Reiser4Processor p;
  p.SetPlacement(&disk, 0, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  try {
    if (replay) {
      p.ReplayJournal(nullptr);
    } else {
      p.ReadSuperblock();
      p.ReadControlStructures(0, nullptr);
      Bitmap used;
      p.GetBitmap(used);
    }
  } catch (const Common::Error&) {
  }
  // Marking reads only.
  if (!replay && disk.writes() != 0) std::abort();
  return 0;
}
