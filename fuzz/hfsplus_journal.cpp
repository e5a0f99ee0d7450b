// Fuzz target: the HFS+ journal's opening checks, the transaction walk and the read-through, and the replay, over damaged journals.
//
// The template is a 9 MiB journaled volume made by our own format with a
// journal of three transactions written by the test writer (the second wraps
// past the ring's end, the third holds a cancelled block). Each 4-byte group
// of the input picks a region (the info block, the journal header, the three
// block lists, the first bytes of the journal's data), an offset in it and a
// byte to store. Then the volume is opened with its control structures read
// through the journal, and the journal is replayed on the same bytes. Only
// error values may come out, and the walk must end.
#include "engine/engine_errors.h"
#include "engine/new_handler_guard.h"
#include "engine/partition_information.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_processor.h"
#include "support/fuzz_edits.h"
#include "support/hfsplus_journal_writer.h"
#include "support/memory_disk.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kSector = 512;
constexpr uint64_t kVolumeBytes = 9 << 20;

struct Template {
  std::vector<uint8_t> bytes;
  std::vector<orvik_test::FuzzRegion> regions;

  Template() {
    using namespace resizer::hfsplus;
    orvik_test::MemoryDisk disk(kSector, kVolumeBytes / kSector);
    resizer::HFSPlusProcessor p;
    p.SetPlacement(&disk, kSector, 0, kVolumeBytes / kSector, nullptr, nullptr, nullptr, nullptr);
    resizer::VolumeParameters parameters;
    parameters.sectors_per_block = 8;
    p.CalculateParameters(&parameters, nullptr);
    p.Format();
    bytes = disk.bytes();
    const VolumeHeaderView h(bytes.data() + kVolumeHeaderOffset);
    const uint64_t bs = h.block_size();
    const uint64_t catalog = uint64_t{ForkRecordView(h.fork(vh::kCatalogFile)).extent(0).start_block} * bs;
    orvik_test::VectorJournalImage image(bytes);
    orvik_test::HfsPlusJournalWriter w(image, kSector);
    const std::vector<uint8_t> header_block(bytes.begin(), bytes.begin() + 4096);
    const std::vector<uint8_t> leaf(bytes.begin() + catalog + 4096, bytes.begin() + catalog + 8192);
    // The first transaction starts 6 KiB before the ring's end and wraps.
    w.SetStart(w.size() - 6144);
    uint64_t lists[3];
    lists[0] = w.end();
    w.Add({{{catalog / kSector + 8, leaf}, {0, header_block}}});
    lists[1] = w.end();
    w.Add({{{0, header_block}}});
    lists[2] = w.end();
    orvik_test::JournalBlockSpec cancelled{40, std::vector<uint8_t>(2048, 0x77)};
    cancelled.cancelled = true;
    w.Add({{cancelled, {catalog / kSector + 8, leaf}}});
    w.Finish();
    const uint64_t offset = w.offset();
    regions = {{uint64_t{w.journal_info_block()} * bs, 180}, {offset, 44},           {offset + lists[0], 4096},
               {offset + lists[1], 4096},                    {offset + lists[2], 4096}, {offset + 512, 4096}};
  }
};

void Exercise(orvik_test::MemoryDisk& disk) {
  resizer::HFSPlusProcessor p;
  p.SetPlacement(&disk, kSector, 0, kVolumeBytes / kSector, nullptr, nullptr, nullptr, nullptr);
  try {
    p.ReadSuperblock();
    p.ReadControlStructures(0, nullptr);
  } catch (const Common::Error&) {
  }
  try {
    p.ReadSuperblock();
    p.ReplayJournal(nullptr);
  } catch (const Common::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Template base;
  resizer::NewHandlerGuard guard;
  std::vector<uint8_t> bytes = base.bytes;
  orvik_test::ApplyFuzzEdits(data, size, 0, base.regions, bytes);
  orvik_test::MemoryDisk disk(kSector, std::move(bytes));
  Exercise(disk);
  return 0;
}
