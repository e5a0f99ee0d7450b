// HFS+ and HFSX copies onto other storage: larger, as large, smaller and the smallest the data fits, a copy whose extents tree must grow, a journal moved or dropped, refusals that write nothing; each copy read by our check, sleuthkit and partclone against a manifest of every file.
#include "engine/engine_errors.h"
#include "engine/partition_information.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_journal_format.h"
#include "fs/hfsplus/volume/hfsplus_processor.h"
#include "fs/hfsplus/volume/hfsx_processor.h"
#include "tests/fs/hfsplus/hfsplus_filled_volume.h"
#include "tests/fs/hfsplus/hfsplus_sleuthkit.h"
#include "tests/support/fault_injecting_disk.h"
#include "tests/support/hfsplus_journal_writer.h"
#include "tests/support/image_files.h"
#include "tests/support/memory_disk.h"
#include "tests/support/scratch.h"
#include <orvik/engine.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <orvik/progress_sink.h>

#include <algorithm>
#include <atomic>

#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace resizer;
using namespace resizer::hfsplus;
using hfsplus_test::ListedInodes;
using hfsplus_test::Manifest;

constexpr uint64_t kMiB = 1 << 20;

std::string Sha256(const std::vector<uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  std::ostringstream out;
  for (unsigned int i = 0; i < n; ++i) out << std::hex << (digest[i] >> 4) << (digest[i] & 15);
  return out.str();
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  const auto r = orvik_test::RunTool({"stat", "-c", "%s", path});
  return orvik_test::ReadBytes(path, 0, std::stoull(r.out));
}

struct Source {
  std::string image;
  Manifest files;
  std::string label;
  uint64_t bytes = 0;
  uint32_t block_size = 4096;
};

Source MakeSource(const orvik_test::ScratchDir& dir, const std::string& name, uint64_t bytes, bool hfsx,
                  const hfsplus_test::FillSpec& spec, uint32_t block_size = 4096) {
  Source s;
  s.image = dir.Join(name + ".img");
  s.label = name;
  s.bytes = bytes;
  s.block_size = block_size;
  auto disk =
      hfsplus_test::FormatOurVolume(512, bytes, hfsx, std::u16string(name.begin(), name.end()), block_size);
  s.files = hfsplus_test::FillVolume(*disk, hfsx, spec);
  orvik_test::WriteFile(s.image, disk->bytes());
  return s;
}

// Every check a copy must pass: our check sound, sleuthkit listing and
// reading every file equal to the manifest, partclone reading the volume,
// fsstat naming the source's name over the whole destination, the
// alternate header 1024 bytes before the end equal to the header.
void ExpectSoundCopy(const std::string& image, const Source& source, uint64_t bytes) {
  SCOPED_TRACE(image);
  orvik::VolumeLocation where;
  where.path = image;
  orvik::VolumeSummary summary;
  const Common::Error check = orvik::CheckVolume(where, summary);
  EXPECT_EQ(check.GetCode(), 0);
  EXPECT_TRUE(summary.findings.empty());
  hfsplus_test::ExpectFsstatNames(image, 0, source.label, bytes / source.block_size);
  hfsplus_test::ExpectFilesReadBack(image, 0, source.files);
  const auto clone = orvik_test::RunTool({"partclone.hfsp", "-c", "-a0", "-s", image, "-O", "/dev/null"});
  EXPECT_EQ(clone.status, 0) << clone.out << clone.err;
  const std::vector<uint8_t> head = orvik_test::ReadBytes(image, 1024, 512);
  const std::vector<uint8_t> alternate = orvik_test::ReadBytes(image, bytes - 1024, 512);
  EXPECT_EQ(head, alternate);
  EXPECT_EQ(head[0], 'H');
}

// The least destination a copy of the image accepts, in bytes (the plan's).
uint64_t SmallestCopy(const std::string& image, bool hfsx, uint32_t block_size = 4096) {
  std::vector<uint8_t> bytes = ReadAll(image);
  orvik_test::MemoryDisk disk(512, bytes.size() / 512);
  std::copy(bytes.begin(), bytes.end(), disk.bytes().begin());
  std::unique_ptr<HFSPlusProcessor> source(hfsx ? new HFSXProcessor() : new HFSPlusProcessor());
  source->SetPlacement(&disk, 512, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  source->ReadSuperblock();
  source->ReadControlStructures(0, nullptr);
  std::unique_ptr<HFSPlusProcessor> plan(hfsx ? new HFSXProcessor() : new HFSPlusProcessor());
  orvik_test::MemoryDisk other(512, disk.GetSectorCount());
  plan->SetPlacement(&other, 512, 0, other.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  VolumeParameters p;
  p.smallest = true;
  plan->CalculateParameters(&p, source.get());
  return uint64_t{plan->block_count()} * block_size;
}

// Copies onto 2x, 1x and 60 % of the source and onto the smallest size,
// for HFS+ (journaled and not) and HFSX: every file read back, the source
// unchanged.
TEST(HfsPlusCopy, CopiesOfEverySizeReadBackEqual) {
  orvik_test::ScratchDir dir;
  struct Case {
    const char* name;
    uint64_t bytes;
    bool hfsx;
    uint32_t block_size;
  };
  const Case cases[] = {{"Journaled", 24 * kMiB, false, 4096},
                        {"Plain", 8 * kMiB, false, 4096},
                        {"Sensitive", 24 * kMiB, true, 4096},
                        {"Small blocks", 8 * kMiB, false, 512}};
  for (const Case& c : cases) {
    hfsplus_test::FillSpec spec;
    spec.files = 80;
    spec.seed = static_cast<uint32_t>(c.bytes / kMiB);
    const Source source = MakeSource(dir, c.name, c.bytes, c.hfsx, spec, c.block_size);
    const std::string before = Sha256(ReadAll(source.image));
    const uint64_t smallest = SmallestCopy(source.image, c.hfsx, c.block_size);
    for (uint64_t bytes : {2 * c.bytes, c.bytes, c.bytes * 6 / 10 / c.block_size * c.block_size, smallest}) {
      SCOPED_TRACE(std::string(c.name) + " to " + std::to_string(bytes));
      const std::string target = dir.Join(std::string(c.name) + "-" + std::to_string(bytes) + ".img");
      orvik_test::MakeImage(target, bytes);
      const Common::Error e =
          orvik::CopyVolume({source.image, 0, 0, 0}, {target, 0, 0, 0}, orvik::CopyOptions(), orvik::OperationControl());
      ASSERT_EQ(e.GetCode(), 0) << bytes;
      ExpectSoundCopy(target, source, bytes);
      EXPECT_EQ(Sha256(ReadAll(source.image)), before);
    }
  }
}

}  // namespace

namespace {

// The journal of a copy, as the header and the info block give it.
struct CopiedJournal {
  uint32_t attributes = 0;
  uint32_t info_block = 0;
  uint32_t flags = 0;
  uint64_t offset = 0, size = 0;
  uint64_t start = 0, end = 0, jhdr_size = 0;
  uint32_t magic = 0;
};

CopiedJournal JournalOf(const std::string& image) {
  CopiedJournal j;
  const std::vector<uint8_t> h = orvik_test::ReadBytes(image, 1024, 512);
  j.attributes = Common::Be32(h.data() + 4);
  j.info_block = Common::Be32(h.data() + 12);
  if (j.info_block == 0) return j;
  const std::vector<uint8_t> info = orvik_test::ReadBytes(image, uint64_t{j.info_block} * 4096, 180);
  j.flags = Common::Be32(info.data());
  j.offset = Common::Be64(info.data() + 36);
  j.size = Common::Be64(info.data() + 44);
  const std::vector<uint8_t> jh = orvik_test::ReadBytes(image, j.offset, 44);
  j.magic = Common::Le32(jh.data());
  j.start = Common::Le64(jh.data() + 8);
  j.end = Common::Le64(jh.data() + 16);
  j.jhdr_size = Common::Le32(jh.data() + 40);
  return j;
}

// A journaled source: copies of 8.5 MiB and more get an empty journal at
// its new place (start = end = the header's size, the info block naming
// it, 8 MiB for these sizes); below 8.5 MiB none, the header no longer
// journaled and its info block 0, the journal files kept empty.
TEST(HfsPlusCopy, TheJournalMovesEmptyOrIsDropped) {
  orvik_test::ScratchDir dir;
  hfsplus_test::FillSpec spec;
  spec.files = 30;
  const Source source = MakeSource(dir, "Logged", 24 * kMiB, false, spec);
  const uint64_t kept_journal = 12 * kMiB, none = 8 * kMiB;
  for (uint64_t bytes : {48 * kMiB, kept_journal, none}) {
    SCOPED_TRACE(bytes);
    const std::string target = dir.Join("logged-" + std::to_string(bytes) + ".img");
    orvik_test::MakeImage(target, bytes);
    ASSERT_EQ(orvik::CopyVolume({source.image, 0, 0, 0}, {target, 0, 0, 0}, orvik::CopyOptions(),
                                orvik::OperationControl())
                  .GetCode(),
              0);
    ExpectSoundCopy(target, source, bytes);
    const CopiedJournal j = JournalOf(target);
    if (bytes == none) {
      EXPECT_EQ(j.attributes & kAttrJournaled, 0u);
      EXPECT_EQ(j.info_block, 0u);
      const std::map<std::string, std::string> inodes = ListedInodes(target);
      ASSERT_NE(inodes.find(".journal"), inodes.end());
      EXPECT_EQ(orvik_test::RunTool({"icat", "-f", "hfs", target, inodes.at(".journal")}).out.size(), 0u);
      continue;
    }
    EXPECT_NE(j.attributes & kAttrJournaled, 0u);
    EXPECT_EQ(j.flags, kJournalInFileSystem);
    EXPECT_EQ(j.size, 8 * kMiB);
    EXPECT_EQ(j.magic, kJournalMagic);
    EXPECT_EQ(j.jhdr_size, 512u);
    EXPECT_EQ(j.start, j.jhdr_size);
    EXPECT_EQ(j.end, j.jhdr_size);
  }
}

// Destinations too small for what the source holds are refused with
// ResizeImpossible before anything is written: the destination's bytes and
// the source's are as they were.
TEST(HfsPlusCopy, ADestinationTooSmallIsRefusedUntouched) {
  orvik_test::ScratchDir dir;
  hfsplus_test::FillSpec spec;
  spec.files = 80;
  // Not journaled: a journaled source's smallest copy keeps a journal, and
  // below 8.5 MiB one without a journal still fits.
  const Source source = MakeSource(dir, "Full", 8 * kMiB, false, spec);
  const uint64_t smallest = SmallestCopy(source.image, false);
  const std::string before = Sha256(ReadAll(source.image));
  for (uint64_t bytes : {smallest / 10 * 9 / 4096 * 4096, smallest / 2, uint64_t{512 * 1024 - 512}}) {
    SCOPED_TRACE(bytes);
    const std::string target = dir.Join("small-" + std::to_string(bytes) + ".img");
    orvik_test::MakeRandomImage(target, bytes, 7);
    const std::string target_before = Sha256(ReadAll(target));
    const Common::Error e =
        orvik::CopyVolume({source.image, 0, 0, 0}, {target, 0, 0, 0}, orvik::CopyOptions(), orvik::OperationControl());
    EXPECT_EQ(e.GetCode(), kResizeImpossibleCode);
    EXPECT_EQ(Sha256(ReadAll(target)), target_before);
    EXPECT_EQ(Sha256(ReadAll(source.image)), before);
  }
  // A move onto sectors the source holds (one image, a later start) too
  // small for the data: refused, the image unchanged.
  const std::string whole = dir.Join("whole.img");
  orvik_test::MakeImage(whole, 16 * kMiB);
  orvik_test::WriteBytes(whole, 0, ReadAll(source.image));
  const std::string whole_before = Sha256(ReadAll(whole));
  const Common::Error e = orvik::CopyVolume({whole, 0, 8 * kMiB / 512, 0}, {whole, 2048, smallest / 2 / 512, 0},
                                            orvik::CopyOptions(), orvik::OperationControl());
  EXPECT_EQ(e.GetCode(), kResizeImpossibleCode);
  EXPECT_EQ(Sha256(ReadAll(whole)), whole_before);
}

// Through the processors: every sector written is in the announced total,
// at every size and with 4096-byte sectors (the alternate header at byte
// 3072 of the last sector).
TEST(HfsPlusCopy, AnnouncedSectorsEqualWrittenSectors) {
  for (uint32_t sector : {512u, 4096u}) {
    auto disk = hfsplus_test::FormatOurVolume(sector, 24 * kMiB, false, u"Counted");
    hfsplus_test::FillSpec spec;
    spec.files = 50;
    hfsplus_test::FillVolume(*disk, false, spec);
    HFSPlusProcessor source;
    source.SetPlacement(disk.get(), sector, 0, disk->GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
    source.ReadSuperblock();
    source.ReadControlStructures(0, nullptr);
    for (uint64_t bytes : {48 * kMiB, 24 * kMiB, 15 * kMiB, 8 * kMiB}) {
      SCOPED_TRACE(std::to_string(sector) + " " + std::to_string(bytes));
      orvik_test::MemoryDisk target(sector, bytes / sector);
      HFSPlusProcessor copy;
      copy.SetPlacement(&target, sector, 0, target.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
      copy.CalculateParameters(nullptr, &source);
      copy.Resize(source);
      EXPECT_EQ(copy.last_copy().announced_sectors, copy.last_copy().written_sectors);
      EXPECT_EQ(copy.sectors_written(), copy.last_copy().written_sectors);
      EXPECT_GT(copy.last_copy().kept_blocks + copy.last_copy().moved_blocks, 0u);
      if (bytes < 24 * kMiB) {
        EXPECT_GT(copy.last_copy().moved_blocks, 0u);
      }
      const uint8_t* last = target.bytes().data() + bytes - 1024;
      EXPECT_EQ(std::memcmp(last, target.bytes().data() + 1024, 512), 0);
      HFSPlusProcessor reread;
      reread.SetPlacement(&target, sector, 0, target.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
      reread.ReadSuperblock();
      EXPECT_NO_THROW(reread.ReadControlStructures(0, nullptr));
      EXPECT_TRUE(reread.findings().empty());
    }
  }
}

}  // namespace

namespace {

uint32_t ExtentsFileBlocks(const std::string& image) {
  const std::vector<uint8_t> h = orvik_test::ReadBytes(image, 1024, 512);
  return ForkRecordView(h.data() + vh::kExtentsFile).total_blocks();
}

// A source whose extents tree has no room to spare, and whose free space
// below the destination's end is single blocks: the files past that end
// move there in many extents each, their overflow records need more nodes
// than the source's tree has, and the tree grows on the destination.
TEST(HfsPlusCopy, AnExtentsTreeThatMustGrowGrowsOnTheDestination) {
  orvik_test::ScratchDir dir;
  Source source;
  source.image = dir.Join("growing.img");
  source.label = "Growing";
  source.bytes = 8 * kMiB;
  {
    auto disk = hfsplus_test::FormatOurVolume(512, source.bytes, false, u"Growing");
    hfsplus_test::ShrinkExtentsTree(*disk, 2);
    hfsplus_test::FillSpec spec;
    spec.files = 16;
    spec.fragmented = 0;
    spec.max_blocks = 30;
    spec.late_start = 0.65;
    spec.comb_start = 300;
    spec.comb_end = 1000;
    source.files = hfsplus_test::FillVolume(*disk, false, spec);
    orvik_test::WriteFile(source.image, disk->bytes());
  }
  ExpectSoundCopy(source.image, source, source.bytes);
  const uint64_t bytes = source.bytes * 6 / 10 / 4096 * 4096;
  const std::string target = dir.Join("grown.img");
  orvik_test::MakeImage(target, bytes);
  const Common::Error e =
      orvik::CopyVolume({source.image, 0, 0, 0}, {target, 0, 0, 0}, orvik::CopyOptions(), orvik::OperationControl());
  Common::Utf16String text;
  e.GetText(text);
  ASSERT_EQ(e.GetCode(), 0) << std::string(text.begin(), text.end());
  ExpectSoundCopy(target, source, bytes);
  EXPECT_GT(ExtentsFileBlocks(target), ExtentsFileBlocks(source.image));
}

}  // namespace

namespace {

// A source whose journal holds a transaction (the root renamed in a
// catalog leaf, the first block rewritten) is copied as the journal leaves
// it, with an empty journal on the copy; the source itself is only read.
TEST(HfsPlusCopy, ASourceIsReadThroughItsJournal) {
  orvik_test::ScratchDir dir;
  for (uint32_t sector : {512u, 4096u}) {
    SCOPED_TRACE(sector);
    auto disk = hfsplus_test::FormatOurVolume(sector, 24 * kMiB, false, u"Plain");
    std::vector<uint8_t>& bytes = disk->bytes();
    const uint32_t catalog = ForkRecordView(bytes.data() + 1024 + vh::kCatalogFile).extent(0).start_block;
    const std::vector<uint8_t> block0(bytes.begin(), bytes.begin() + 4096);
    orvik_test::JournalBlock0AndRenamedRoot(bytes, sector, block0, catalog);
    const std::string image = dir.Join("journaled-" + std::to_string(sector) + ".img");
    orvik_test::WriteFile(image, bytes);
    const std::string before = Sha256(ReadAll(image));
    const std::string target = dir.Join("replayed-" + std::to_string(sector) + ".img");
    orvik_test::MakeImage(target, 16 * kMiB);
    orvik::VolumeLocation from{image, 0, 0, sector}, to{target, 0, 0, sector};
    ASSERT_EQ(orvik::CopyVolume(from, to, orvik::CopyOptions(), orvik::OperationControl()).GetCode(), 0);
    EXPECT_EQ(Sha256(ReadAll(image)), before);
    orvik::VolumeSummary summary;
    EXPECT_EQ(orvik::CheckVolume(to, summary).GetCode(), 0);
    EXPECT_TRUE(summary.findings.empty());
    EXPECT_EQ(summary.label, "Journ");
    const CopiedJournal j = JournalOf(target);
    EXPECT_EQ(j.start, j.end);
    EXPECT_EQ(j.jhdr_size, sector);
  }
}

}  // namespace

namespace {

// The source lies on a disk that refuses every write, and the copy still
// succeeds; a destination write that fails anywhere (the first, one in the
// data, the last) is raised as the disk's error, never taken for success.
TEST(HfsPlusCopy, TheSourceIsOnlyReadAndAFailedWriteIsRaised) {
  auto disk = hfsplus_test::FormatOurVolume(512, 24 * kMiB, false, u"Guarded");
  hfsplus_test::FillSpec spec;
  spec.files = 40;
  hfsplus_test::FillVolume(*disk, false, spec);
  orvik_test::FaultInjectingDisk guarded(*disk);
  guarded.SetReadOnly(true);
  HFSPlusProcessor source;
  source.SetPlacement(&guarded, 512, 0, disk->GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  source.ReadSuperblock();
  source.ReadControlStructures(0, nullptr);
  uint64_t writes = 0;
  {
    orvik_test::MemoryDisk target(512, 12 * kMiB / 512);
    orvik_test::FaultInjectingDisk counted(target);
    HFSPlusProcessor copy;
    copy.SetPlacement(&counted, 512, 0, target.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
    copy.CalculateParameters(nullptr, &source);
    copy.Resize(source);
    writes = counted.writes().size();
    EXPECT_TRUE(guarded.writes().empty());
  }
  ASSERT_GT(writes, 3u);
  for (uint64_t n : {uint64_t{1}, writes / 2, writes}) {
    SCOPED_TRACE(n);
    orvik_test::MemoryDisk target(512, 12 * kMiB / 512);
    orvik_test::FaultInjectingDisk failing(target);
    failing.FailWriteNumber(n);
    HFSPlusProcessor copy;
    copy.SetPlacement(&failing, 512, 0, target.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
    copy.CalculateParameters(nullptr, &source);
    bool raised = false;
    try {
      copy.Resize(source);
    } catch (const Common::Error& e) {
      raised = e.GetCode() != 0;
    }
    EXPECT_TRUE(raised);
  }
}

}  // namespace

namespace {

// Records the highest step reported and, once asked, stops the copy at its
// first report past step 0.
class StepRecorder : public resizer::ProgressSink {
 public:
  explicit StepRecorder(std::atomic<bool>* stop) : stop_(stop) {}
  void Report(uint32_t step, uint32_t scale, uint64_t, uint64_t) override {
    last_ = std::max(last_.load(), step * 1000 / std::max<uint32_t>(scale, 1));
    if (stop_ != nullptr && step != 0) *stop_ = true;
  }
  uint32_t last() const { return last_; }

 private:
  std::atomic<bool>* stop_;
  std::atomic<uint32_t> last_{0};
};

// The caller's progress runs to its end on a copy (the announced total is
// what was written), and a copy cancelled on the way stops with Canceled,
// the source as it was.
TEST(HfsPlusCopy, ProgressRunsToItsEndAndACancelStops) {
  orvik_test::ScratchDir dir;
  hfsplus_test::FillSpec spec;
  spec.files = 60;
  const Source source = MakeSource(dir, "Progress", 24 * kMiB, false, spec);
  const std::string before = Sha256(ReadAll(source.image));
  {
    const std::string target = dir.Join("progress.img");
    orvik_test::MakeImage(target, 16 * kMiB);
    StepRecorder steps(nullptr);
    orvik::OperationControl control;
    control.progress = &steps;
    ASSERT_EQ(orvik::CopyVolume({source.image, 0, 0, 0}, {target, 0, 0, 0}, orvik::CopyOptions(), control).GetCode(), 0);
    EXPECT_EQ(steps.last(), 1000u);
  }
  {
    const std::string target = dir.Join("cancelled.img");
    orvik_test::MakeImage(target, 16 * kMiB);
    std::atomic<bool> stop{false};
    StepRecorder steps(&stop);
    orvik::OperationControl control;
    control.cancel = &stop;
    control.progress = &steps;
    const Common::Error e = orvik::CopyVolume({source.image, 0, 0, 0}, {target, 0, 0, 0}, orvik::CopyOptions(), control);
    EXPECT_EQ(e.GetCode(), kCanceledCode);
  }
  EXPECT_EQ(Sha256(ReadAll(source.image)), before);
}

}  // namespace

namespace {

// A copy keeps the source's volume identifier unless a new one is asked.
TEST(HfsPlusCopy, TheIdentifierIsKeptOrNew) {
  auto disk = hfsplus_test::FormatOurVolume(512, 16 * kMiB, false, u"Named");
  hfsplus_test::FillVolume(*disk, false, hfsplus_test::FillSpec());
  uint8_t* finder = disk->bytes().data() + 1024 + vh::kFinderInfo;
  Common::PutBe32(finder + 24, 0x12345678);
  Common::PutBe32(finder + 28, 0x9abcdef0);
  std::memcpy(disk->bytes().data() + disk->bytes().size() - 1024, disk->bytes().data() + 1024, 512);
  HFSPlusProcessor source;
  source.SetPlacement(disk.get(), 512, 0, disk->GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  source.ReadSuperblock();
  for (bool fresh : {false, true}) {
    SCOPED_TRACE(fresh);
    orvik_test::MemoryDisk target(512, 12 * kMiB / 512);
    HFSPlusProcessor copy;
    copy.SetPlacement(&target, 512, 0, target.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
    VolumeParameters p;
    p.new_id = fresh;
    copy.CalculateParameters(&p, &source);
    copy.Resize(source);
    const VolumeHeaderView h(target.bytes().data() + 1024);
    const bool same = h.finder_info(6) == 0x12345678 && h.finder_info(7) == 0x9abcdef0;
    EXPECT_EQ(same, !fresh);
    EXPECT_NE(h.finder_info(6) | h.finder_info(7), 0u);
    EXPECT_EQ(std::memcmp(copy.volume_id(), source.volume_id(), 8) == 0, !fresh);
  }
}

}  // namespace
