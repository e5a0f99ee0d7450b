// HFS+ and HFSX resizes in place and moves within one image to overlapping places: every file read back by our check, sleuthkit and partclone at the new place, announced equal to written sectors, refusals that leave the image unchanged, a cancel that cannot stop an overlapping move.
#include "engine/engine_errors.h"
#include "foundation/common/byte_order.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_journal_format.h"
#include "fs/hfsplus/volume/hfsplus_processor.h"
#include "fs/hfsplus/volume/hfsx_processor.h"
#include "tests/fs/hfsplus/hfsplus_filled_volume.h"
#include "tests/fs/hfsplus/hfsplus_sleuthkit.h"
#include "tests/support/hfsplus_journal_writer.h"
#include "tests/support/fault_injecting_disk.h"
#include "tests/support/image_files.h"
#include "tests/support/memory_disk.h"
#include "tests/support/scratch.h"
#include <orvik/engine.h>
#include <orvik/progress_sink.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace resizer;
using namespace resizer::hfsplus;
using hfsplus_test::Manifest;

constexpr uint64_t kMiB = 1 << 20;

std::string Sha256(const std::string& path) {
  return orvik_test::RunToolOk({"sha256sum", path}).substr(0, 64);
}

// A whole-disk image of `disk_bytes` holding a filled volume of `bytes` at
// sector `start`.
struct Source {
  std::string image;
  Manifest files;
  std::string label;
  uint64_t start = 0;
  uint64_t bytes = 0;
};

Source MakeSource(const orvik_test::ScratchDir& dir, const std::string& name, uint64_t bytes, bool hfsx,
                  bool journaled, uint64_t start, uint64_t disk_bytes) {
  Source s;
  s.image = dir.Join(name + ".img");
  s.label = name;
  s.start = start;
  s.bytes = bytes;
  // Below 8.5 MiB our format writes no journal.
  auto disk = hfsplus_test::FormatOurVolume(512, journaled ? bytes : 8 * kMiB, hfsx,
                                            std::u16string(name.begin(), name.end()));
  hfsplus_test::FillSpec spec;
  // Filled from the start, every other block of the middle given to one
  // file, the plain files late: the moves must pass over blocks still to
  // be read.
  const uint32_t blocks = static_cast<uint32_t>((journaled ? bytes : 8 * kMiB) / 4096);
  spec.files = 70;
  spec.fragmented = 5;
  spec.comb_start = blocks * 3 / 10;
  spec.comb_end = blocks / 2;
  spec.late_start = 0.52;
  s.files = hfsplus_test::FillVolume(*disk, hfsx, spec);
  if (!journaled) s.bytes = 8 * kMiB;
  orvik_test::MakeRandomImage(s.image, disk_bytes, 3);
  orvik_test::WriteBytes(s.image, start * 512, disk->bytes());
  return s;
}

// Every check a result must pass at its new place [start, start + bytes):
// our check sound, sleuthkit reading every file equal to the manifest,
// partclone reading it through a loop device over exactly that place, both
// headers 1024 bytes from each end.
void ExpectSoundAt(const Source& source, uint64_t start, uint64_t bytes, bool journaled) {
  SCOPED_TRACE("at " + std::to_string(start) + " size " + std::to_string(bytes));
  orvik::VolumeLocation where{source.image, start, bytes / 512, 0};
  orvik::VolumeSummary summary;
  EXPECT_EQ(orvik::CheckVolume(where, summary).GetCode(), 0);
  EXPECT_TRUE(summary.findings.empty());
  hfsplus_test::ExpectFsstatNames(source.image, start, source.label, bytes / 4096);
  hfsplus_test::ExpectFilesReadBack(source.image, start, source.files);
  const auto loop = orvik_test::RunTool({"losetup", "-f", "--show", "-r", "-o", std::to_string(start * 512),
                                         "--sizelimit", std::to_string(bytes), source.image});
  ASSERT_EQ(loop.status, 0) << loop.err;
  const std::string device = loop.out.substr(0, loop.out.find('\n'));
  const auto clone = orvik_test::RunTool({"partclone.hfsp", "-c", "-a0", "-s", device, "-O", "/dev/null"});
  orvik_test::RunTool({"losetup", "-d", device});
  EXPECT_EQ(clone.status, 0) << clone.out << clone.err;
  const std::vector<uint8_t> head = orvik_test::ReadBytes(source.image, start * 512 + 1024, 512);
  const std::vector<uint8_t> alternate = orvik_test::ReadBytes(source.image, start * 512 + bytes - 1024, 512);
  EXPECT_EQ(head, alternate);
  EXPECT_EQ(head[0], 'H');
  // A journaled source ends with an empty journal: start = end = its header's size.
  const uint32_t info_block = Common::Be32(head.data() + 12);
  EXPECT_EQ(info_block != 0, journaled);
  if (info_block != 0) {
    const std::vector<uint8_t> info = orvik_test::ReadBytes(source.image, start * 512 + uint64_t{info_block} * 4096, 52);
    const std::vector<uint8_t> jh = orvik_test::ReadBytes(source.image, start * 512 + Common::Be64(info.data() + 36), 44);
    EXPECT_EQ(Common::Le32(jh.data()), kJournalMagic);
    EXPECT_EQ(Common::Le64(jh.data() + 8), 512u);
    EXPECT_EQ(Common::Le64(jh.data() + 16), 512u);
  }
}

uint64_t MinimalSectors(const std::string& image, uint64_t start, uint64_t sectors) {
  orvik::VolumeSummary summary;
  EXPECT_EQ(orvik::CheckVolume({image, start, sectors, 0}, summary).GetCode(), 0);
  return summary.minimal_size;
}

// Resizes in place (shrink to 60 % and to the minimal size, grow x2) and
// moves on one whole-disk image forward and back by whole blocks, by part of
// a block and by less than the volume's length, for HFS+ (journaled and
// not) and HFSX: every file read back at the new place.
TEST(HfsPlusInPlace, ResizesAndMovesReadBackEqual) {
  struct Case {
    const char* name;
    bool hfsx, journaled;
    uint64_t start;      // the source's start sector
    int64_t to;          // the asked destination start, in sectors from the source's
    uint64_t percent;    // the destination size in % of the source (0: the minimal size)
  };
  const Case cases[] = {
      {"Shrink60", false, true, 2048, 0, 60},
      {"ShrinkMin", false, false, 2048, 0, 0},
      {"GrowTwice", true, true, 2048, 0, 200},
      {"Forward", false, true, 2048, 2048 * 3, 100},
      {"Back", true, false, 2048 * 5, -2048 * 4, 100},
      {"ForwardPart", false, true, 2048, 2048 + 3, 100},
      {"BackPart", false, false, 2048 * 4 + 8, -(2048 * 3 + 5), 90},
  };
  orvik_test::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Source source = MakeSource(dir, c.name, 24 * kMiB, c.hfsx, c.journaled, c.start, 64 * kMiB);
    const uint64_t sectors = source.bytes / 512;
    uint64_t size = sectors * c.percent / 100 / 8 * 8;
    if (c.percent == 0) size = MinimalSectors(source.image, c.start, sectors);
    ASSERT_GT(size, 0u);
    const uint64_t to = c.start + c.to;
    uint64_t placed = 0;
    orvik::OperationControl control;
    control.volume_start = &placed;
    Common::Error e;
    if (c.to == 0) {
      e = orvik::ResizeVolume({source.image, c.start, std::max(sectors, size), 0}, size, control);
    } else {
      e = orvik::CopyVolume({source.image, c.start, sectors, 0}, {source.image, to, size, 0}, orvik::CopyOptions(),
                            control);
    }
    ASSERT_EQ(e.GetCode(), 0) << std::hex << e.GetCode();
    // NOTE: a start on another offset inside a block moves forward to the
    // source's, and the place keeps its end.
    const uint64_t at = to + (c.start % 8 + 8 - to % 8) % 8;
    if (c.to != 0) {
      EXPECT_EQ(placed, at);
    }
    const uint64_t bytes = (size - (at - to)) / 8 * 8 * 512;
    ExpectSoundAt(source, at, bytes, c.journaled);
  }
}

// Refused before any write, the image's sha256 unchanged: a shrink in place
// below the minimal size, a move whose destination the data cannot fit, a
// move to start 0 from a start at another offset inside a block, and an
// overlapping move of a source whose journal holds a transaction.
TEST(HfsPlusInPlace, RefusalsLeaveTheImageUnchanged) {
  orvik_test::ScratchDir dir;
  const Source source = MakeSource(dir, "Refused", 24 * kMiB, false, false, 2052, 64 * kMiB);
  const uint64_t sectors = source.bytes / 512;
  const uint64_t minimal = MinimalSectors(source.image, source.start, sectors);
  ASSERT_GT(minimal, 0u);
  struct Case {
    const char* name;
    bool resize;
    uint64_t to, size;
  };
  const Case cases[] = {
      {"below the minimal size", true, 0, minimal / 10 * 9 / 8 * 8},
      {"a move too small", false, source.start + 2048, minimal / 2},
      {"a move to start 0 off the block grid", false, 0, sectors},
  };
  const std::string before = Sha256(source.image);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Common::Error e =
        c.resize ? orvik::ResizeVolume({source.image, source.start, sectors, 0}, c.size, orvik::OperationControl())
                 : orvik::CopyVolume({source.image, source.start, sectors, 0}, {source.image, c.to, c.size, 0},
                                     orvik::CopyOptions(), orvik::OperationControl());
    EXPECT_EQ(e.GetCode(), kResizeImpossibleCode) << std::hex << e.GetCode();
    EXPECT_EQ(Sha256(source.image), before);
  }
  // A transaction in the journal: the move is refused with the reason.
  auto disk = hfsplus_test::FormatOurVolume(512, 24 * kMiB, false, u"Plain");
  std::vector<uint8_t>& bytes = disk->bytes();
  const uint32_t catalog = ForkRecordView(bytes.data() + 1024 + vh::kCatalogFile).extent(0).start_block;
  const std::vector<uint8_t> block0(bytes.begin(), bytes.begin() + 4096);
  orvik_test::JournalBlock0AndRenamedRoot(bytes, 512, block0, catalog);
  const std::string journaled = dir.Join("transaction.img");
  orvik_test::MakeImage(journaled, 48 * kMiB);
  orvik_test::WriteBytes(journaled, 0, bytes);
  const std::string journaled_before = Sha256(journaled);
  const Common::Error e = orvik::CopyVolume({journaled, 0, 24 * kMiB / 512, 0}, {journaled, 2048, 24 * kMiB / 512, 0},
                                            orvik::CopyOptions(), orvik::OperationControl());
  EXPECT_EQ(e.GetCode(), kResizeImpossibleCode);
  EXPECT_EQ(Sha256(journaled), journaled_before);
}

// A filled volume of 24 MiB whose free space in the middle is single
// blocks, at sector `start` of a memory disk of 64 MiB.
std::unique_ptr<orvik_test::MemoryDisk> CombedDisk(const std::u16string& label, uint64_t start) {
  auto volume = hfsplus_test::FormatOurVolume(512, 24 * kMiB, false, label);
  hfsplus_test::FillSpec spec;
  spec.comb_start = 1500;
  spec.comb_end = 3000;
  hfsplus_test::FillVolume(*volume, false, spec);
  auto disk = std::make_unique<orvik_test::MemoryDisk>(512, 64 * kMiB / 512);
  std::copy(volume->bytes().begin(), volume->bytes().end(), disk->bytes().begin() + start * 512);
  return disk;
}

// Through the processors on one memory disk: the volume at `start`
// (`sectors` long) copied to `to` (`to_sectors` long) by `copy`, holding at
// most `most_held_bytes` of the source when not 0.
void CopyOnDisk(Fdisk::SimpleDisk& disk, uint64_t start, uint64_t sectors, uint64_t to, uint64_t to_sectors,
                HFSPlusProcessor& copy, uint64_t most_held_bytes = 0) {
  HFSPlusProcessor source;
  source.SetPlacement(&disk, 512, start, sectors, nullptr, nullptr, nullptr, nullptr);
  source.ReadSuperblock();
  source.ReadControlStructures(0, nullptr);
  copy.SetPlacement(&disk, 512, to, to_sectors, nullptr, nullptr, nullptr, nullptr);
  copy.CalculateParameters(nullptr, &source);
  if (most_held_bytes != 0) copy.SetMostHeldBytes(most_held_bytes);
  copy.Resize(source);
}

// Through the processors on one memory disk: every sector written is in the
// announced total, in place and for moves forward and back, and the result
// reads back without findings.
TEST(HfsPlusInPlace, AnnouncedSectorsEqualWrittenSectors) {
  struct Case {
    uint64_t start, to, sectors;
    bool held;  // some source piece is written over before its last read
  };
  const Case cases[] = {{2048, 2048, 24 * kMiB / 512 * 6 / 10, false},
                        {2048, 2048, 48 * kMiB / 512, false},
                        {2048, 2048 + 16384, 24 * kMiB / 512, false},
                        {2048 + 16384, 2048 + 3, 24 * kMiB / 512, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " to " + std::to_string(c.to) + " size " + std::to_string(c.sectors));
    const auto combed = CombedDisk(u"Counted", c.start);
    orvik_test::MemoryDisk& disk = *combed;
    HFSPlusProcessor copy;
    CopyOnDisk(disk, c.start, 24 * kMiB / 512, c.to, c.sectors, copy);
    if (c.held) {
      EXPECT_GT(copy.last_shared_copy().most_held_sectors, 0u);
    }
    EXPECT_GT(copy.last_shared_copy().shared_writes, 0u);
    EXPECT_EQ(copy.last_copy().announced_sectors, copy.last_copy().written_sectors);
    EXPECT_EQ(copy.sectors_written(), copy.last_copy().written_sectors);
    EXPECT_GT(copy.last_copy().written_sectors, 0u);
    HFSPlusProcessor reread;
    reread.SetPlacement(&disk, 512, copy.start(), copy.fs_size(), nullptr, nullptr, nullptr, nullptr);
    reread.ReadSuperblock();
    EXPECT_NO_THROW(reread.ReadControlStructures(0, nullptr));
    EXPECT_TRUE(reread.findings().empty());
  }
}

// Gives a filled volume of our format a startup file of `blocks` blocks at
// block `first` (free there; marked in the allocation file, both headers
// updated), filled with a pattern: its bytes.
std::vector<uint8_t> AddStartupFile(orvik_test::MemoryDisk& disk, uint32_t first, uint32_t blocks) {
  uint8_t* bytes = disk.bytes().data();
  uint8_t* header = bytes + 1024;
  const uint32_t block_size = VolumeHeaderView(header).block_size();
  const ExtentDescriptor map = ForkRecordView(header + vh::kAllocationFile).extent(0);
  uint8_t* bits = bytes + uint64_t{map.start_block} * block_size;
  std::vector<uint8_t> data(uint64_t{blocks} * block_size);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  for (uint32_t b = first; b < first + blocks; ++b) {
    if (b / 8 >= uint64_t{map.block_count} * block_size || (bits[b / 8] & (0x80u >> (b % 8))) != 0)
      throw std::runtime_error("the startup file's blocks are not free");
    bits[b / 8] = static_cast<uint8_t>(bits[b / 8] | (0x80u >> (b % 8)));
  }
  std::copy(data.begin(), data.end(), bytes + uint64_t{first} * block_size);
  MutableForkRecordView fork(header + vh::kStartupFile);
  fork.set_logical_size(data.size());
  fork.set_clump_size(block_size);
  fork.set_total_blocks(blocks);
  fork.set_extent(0, {first, blocks});
  MutableVolumeHeaderView(header).set32(vh::kFreeBlocks, VolumeHeaderView(header).free_blocks() - blocks);
  std::memcpy(bytes + disk.bytes().size() - 1024, header, kVolumeHeaderSize);
  return data;
}

// Where the special files start: the five forks of the header, the journal
// info block and the journal's offset it names.
std::vector<uint64_t> SpecialFileStarts(const orvik_test::MemoryDisk& disk, uint64_t start) {
  const uint8_t* header = disk.bytes().data() + start * 512 + 1024;
  std::vector<uint64_t> out;
  for (size_t fork : {vh::kAllocationFile, vh::kExtentsFile, vh::kCatalogFile, vh::kAttributesFile, vh::kStartupFile})
    out.push_back(ForkRecordView(header + fork).extent(0).start_block);
  const uint32_t info = VolumeHeaderView(header).journal_info_block();
  out.push_back(info);
  if (info != 0) out.push_back(Common::Be64(disk.bytes().data() + start * 512 + uint64_t{info} * 4096 + 36));
  return out;
}

// A resize in place keeps every special file that lies inside the new
// volume where it is and writes back only what changes. A shrink to 60 %
// with no fork to move writes the header block, the allocation file's
// block, the journal's header and info block and the alternate header at
// most; a grow whose bitmap needs a second block grows the allocation file
// in place (its start kept) and writes one block more; a startup file past
// the new end of a shrink moves, with its bytes, the others staying put.
TEST(HfsPlusInPlace, SpecialFilesKeepTheirPlaceWhereTheyFit) {
  struct Case {
    const char* name;
    bool startup_past_the_end;
    uint64_t to_bytes;
  };
  constexpr uint64_t kStart = 2048, kBytes = 24 * kMiB;
  const Case cases[] = {{"AllFit", false, kBytes * 6 / 10 / 4096 * 4096},
                        {"StartupPastTheEnd", true, kBytes * 6 / 10 / 4096 * 4096},
                        {"TheBitmapGrows", false, 160 * kMiB}};
  orvik_test::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto volume = hfsplus_test::FormatOurVolume(512, kBytes, false, u"Kept");
    hfsplus_test::FillSpec spec;
    spec.late_start = 0.2;
    Source source;
    source.files = hfsplus_test::FillVolume(*volume, false, spec);
    source.image = dir.Join(std::string(c.name) + ".img");
    source.label = "Kept";
    const uint32_t blocks = static_cast<uint32_t>(kBytes / 4096);
    std::vector<uint8_t> startup;
    if (c.startup_past_the_end) startup = AddStartupFile(*volume, blocks * 9 / 10, 5);
    const uint64_t disk_bytes = kStart * 512 + std::max(kBytes, c.to_bytes) + 8 * kMiB;
    orvik_test::MemoryDisk disk(512, disk_bytes / 512);
    std::copy(volume->bytes().begin(), volume->bytes().end(), disk.bytes().begin() + kStart * 512);
    const std::vector<uint64_t> before = SpecialFileStarts(disk, kStart);

    HFSPlusProcessor copy;
    CopyOnDisk(disk, kStart, kBytes / 512, kStart, c.to_bytes / 512, copy);
    const CopyReport& report = copy.last_copy();
    EXPECT_EQ(report.announced_sectors, report.written_sectors);
    EXPECT_EQ(copy.sectors_written(), report.written_sectors);

    std::vector<uint64_t> after = SpecialFileStarts(disk, kStart);
    ASSERT_EQ(after.size(), before.size());
    const uint64_t header_sectors = (1 + 1 + 2) * 8 + 2;
    const uint32_t bitmap_blocks =
        ForkRecordView(disk.bytes().data() + kStart * 512 + 1024 + vh::kAllocationFile).total_blocks();
    EXPECT_GE(uint64_t{bitmap_blocks} * 4096 * 8, c.to_bytes / 4096);
    if (!c.startup_past_the_end) {
      EXPECT_EQ(after, before);
      EXPECT_EQ(report.moved_blocks, 0u);
      EXPECT_LE(report.written_sectors, header_sectors + (bitmap_blocks - 1) * 8);
    } else {
      const uint64_t moved_to = after[4];
      EXPECT_NE(moved_to, before[4]);
      EXPECT_LT(moved_to, uint64_t{blocks} * 6 / 10);
      after[4] = before[4];
      EXPECT_EQ(after, before);
      EXPECT_LE(report.written_sectors, header_sectors + startup.size() / 512);
      const uint8_t* volume_bytes = disk.bytes().data() + kStart * 512;
      EXPECT_TRUE(std::equal(startup.begin(), startup.end(), volume_bytes + moved_to * 4096));
    }
    orvik_test::MakeImage(source.image, disk_bytes);
    orvik_test::WriteBytes(source.image, 0, disk.bytes());
    ExpectSoundAt(source, kStart, copy.fs_size() / 8 * 8 * 512, true);
  }
}

// A resize in place rewrites no sector of the source's with the bytes it
// already holds: every sector written inside a block the source uses has
// changed (blocks free in the source may take moved forks or a grown
// bitmap). Shrinks to 60 % with nothing to move (the two headers, the
// bitmap's changed sectors and the journal's header and info sectors, a few
// sectors in all) and with the late files moving (their catalog and extents
// records change), and a grow x2; each result checked at its place.
TEST(HfsPlusInPlace, WritesInPlaceOnlySectorsThatChange) {
  struct Case {
    const char* name;
    double late_start;  // where the plain files lie, as a share of the volume
    uint64_t percent;   // the new size in % of the source's
    bool moves;         // some fork must move
    uint64_t most_sectors;  // the most sectors written (0: not bounded here)
  };
  constexpr uint64_t kStart = 2048, kBytes = 24 * kMiB;
  const Case cases[] = {{"NothingMoves", 0.2, 60, false, 6},
                        {"LateFilesMove", 0.8, 60, true, 0},
                        {"Grows", 0.2, 200, false, 0}};
  orvik_test::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto volume = hfsplus_test::FormatOurVolume(512, kBytes, false, u"Sectors");
    hfsplus_test::FillSpec spec;
    spec.late_start = c.late_start;
    Source source;
    source.files = hfsplus_test::FillVolume(*volume, false, spec);
    source.image = dir.Join(std::string(c.name) + ".img");
    source.label = "Sectors";
    const uint64_t to_bytes = kBytes * c.percent / 100 / 4096 * 4096;
    const uint64_t disk_bytes = kStart * 512 + std::max(kBytes, to_bytes) + 8 * kMiB;
    orvik_test::MemoryDisk disk(512, disk_bytes / 512);
    std::copy(volume->bytes().begin(), volume->bytes().end(), disk.bytes().begin() + kStart * 512);
    const std::vector<uint8_t> before = disk.bytes();
    // The source's used blocks, from its allocation file (one extent here).
    const uint8_t* header = before.data() + kStart * 512 + 1024;
    const ExtentDescriptor map = ForkRecordView(header + vh::kAllocationFile).extent(0);
    const uint8_t* bits = before.data() + kStart * 512 + uint64_t{map.start_block} * 4096;
    auto source_uses = [&](uint64_t sector) {
      if (sector < kStart || sector >= kStart + kBytes / 512) return false;
      const uint64_t block = (sector - kStart) / 8;
      return (bits[block / 8] & (0x80u >> (block % 8))) != 0;
    };

    orvik_test::FaultInjectingDisk recorded(disk);
    HFSPlusProcessor copy;
    CopyOnDisk(recorded, kStart, kBytes / 512, kStart, to_bytes / 512, copy);
    EXPECT_EQ(copy.last_copy().announced_sectors, copy.last_copy().written_sectors);
    EXPECT_EQ(copy.last_copy().moved_blocks != 0, c.moves);
    uint64_t written = 0, unchanged = 0, first_unchanged = 0;
    for (const auto& w : recorded.writes())
      for (uint64_t sector = w.sector; sector < w.sector + w.count; ++sector) {
        ++written;
        if (source_uses(sector) &&
            std::equal(before.begin() + sector * 512, before.begin() + (sector + 1) * 512,
                       disk.bytes().begin() + sector * 512) &&
            unchanged++ == 0)
          first_unchanged = sector;
      }
    EXPECT_EQ(written, copy.last_copy().written_sectors);
    EXPECT_EQ(unchanged, 0u) << "first at sector " << first_unchanged;
    if (c.most_sectors != 0) {
      EXPECT_LE(written, c.most_sectors);
    }
    orvik_test::MakeImage(source.image, disk_bytes);
    orvik_test::WriteBytes(source.image, 0, disk.bytes());
    ExpectSoundAt(source, kStart, copy.fs_size() / 8 * 8 * 512, true);
  }
}

// A move that would hold more of the source in memory than allowed is
// refused after its rehearsal, the disk unchanged.
TEST(HfsPlusInPlace, AMoveHoldingTooMuchIsRefusedUntouched) {
  const auto combed = CombedDisk(u"Held", 2048 + 16384);
  orvik_test::MemoryDisk& disk = *combed;
  const std::vector<uint8_t> before = disk.bytes();
  HFSPlusProcessor copy;
  try {
    CopyOnDisk(disk, 2048 + 16384, 24 * kMiB / 512, 2048 + 3, 24 * kMiB / 512, copy, 512);
    ADD_FAILURE() << "not refused";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), kResizeImpossibleCode);
    Common::Utf16String text;
    e.GetText(text);
    EXPECT_NE(std::string(text.begin(), text.end()).find("MiB of the source in memory"), std::string::npos);
  }
  EXPECT_EQ(copy.sectors_written(), 0u);
  EXPECT_TRUE(disk.bytes() == before);
}

// Asks to stop at its first report past step 0.
class StopAtFirstReport : public resizer::ProgressSink {
 public:
  explicit StopAtFirstReport(std::atomic<bool>* stop) : stop_(stop) {}
  void Report(uint32_t step, uint32_t, uint64_t, uint64_t) override {
    if (step != 0) *stop_ = true;
  }

 private:
  std::atomic<bool>* stop_;
};

// A cancel asked at the first progress report of an overlapping move: the
// move finishes and the volume is sound at its new place.
TEST(HfsPlusInPlace, ACancelDoesNotStopAnOverlappingMove) {
  orvik_test::ScratchDir dir;
  const Source source = MakeSource(dir, "Cancelled", 24 * kMiB, false, true, 2048, 64 * kMiB);
  std::atomic<bool> stop{false};
  StopAtFirstReport steps(&stop);
  orvik::OperationControl control;
  control.cancel = &stop;
  control.progress = &steps;
  const uint64_t sectors = source.bytes / 512;
  const Common::Error e = orvik::CopyVolume({source.image, 2048, sectors, 0}, {source.image, 4096, sectors, 0},
                                            orvik::CopyOptions(), control);
  EXPECT_EQ(e.GetCode(), 0) << std::hex << e.GetCode();
  EXPECT_TRUE(stop.load());
  ExpectSoundAt(source, 4096, source.bytes, true);
}

}  // namespace
