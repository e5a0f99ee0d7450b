// The operation driver's option paths of file-level and snapshot backup, with a recording processor in a test registry.
#include "engine/chunk_enumerator.h"
#include "engine/engine_errors.h"
#include "engine/fs_processor.h"
#include "engine/fs_registry.h"
#include "engine/number_array.h"
#include "engine/operation.h"
#include "support/memory_disk.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace resizer;

// Shared by all recorders, so the lines of several processors interleave in call order. SetUp
// empties it, and a test that runs more than one operation clears it again in between.
std::vector<std::string> g_log;
std::vector<uint32_t> g_excluded;  // blocks GetExcludedBitmap reports

void Log(const std::string& line) { g_log.push_back(line); }

// Gives the size, a colon and the set bits, so blocks 1, 2 and 5 of ten read "10: 1 2 5" and an
// empty bitmap reads "0:". Size and content are thus checked by one string comparison.
std::string Bits(const Bitmap& b) {
  std::string s = std::to_string(b.End()) + ":";
  for (uint32_t i = 0; i < b.End(); ++i)
    if (b.Test(i)) s += " " + std::to_string(i);
  return s;
}

// Logs every operation a family may leave to the base; `kCopies` makes it
// override Copy, as a processor that checks its metadata in snapshot order does.
template <uint32_t kType, bool kCopies = false>
class Recorder : public FSProcessor {
 public:
  Recorder() { Log("create " + std::to_string(kType)); }
  ~Recorder() override { Log("destroy " + std::to_string(kType)); }
  uint32_t GetFSType() const override { return kType; }
  // Ten blocks of 8 sectors make the 80 sectors of fs_size_. With 512-byte sectors a block is 4
  // KiB, which the chunk size and the snapshot runs below rely on.
  void ReadSuperblock() override {
    Log("ReadSuperblock");
    sectors_per_block_ = 8;
    block_count_ = 10;
    fs_size_ = 80;
  }
  void ReadControlStructures(uint32_t mode, const PartitionInformation* known) override {
    Log("ReadControlStructures " + std::to_string(mode) + (known ? " known" : " null"));
  }
  // With kCopies false the base does the work and this method logs nothing itself; the base shows
  // up through the GetBitmap and ReadControlStructures lines it causes.
  void Copy() override {
    if (!kCopies) return FSProcessor::Copy();
    Log("Copy");
  }
  // Logs the source's type, or "none" without a source, so a test can tell which processor the
  // driver handed to the destination.
  void CalculateParameters(const VolumeParameters*, FSProcessor* source) override {
    Log(std::string("CalculateParameters ") + (source ? std::to_string(source->GetFSType()) : "none"));
    block_count_ = 10;
  }
  void Resize(FSProcessor& source) override { Log("Resize " + std::to_string(source.GetFSType())); }
  void Format() override { Log("Format"); }
  // Blocks 1 and 2 are adjacent and 5 stands alone, so a copy of the used blocks has to form two
  // runs of different length.
  void GetBitmap(Bitmap& b) override {
    Log("GetBitmap");
    b.Reset(10);
    for (uint32_t i : {1u, 2u, 5u}) b.Set(i, true);
  }
  void SetFileFilter(const Bitmap* filter) override { Log("SetFileFilter " + (filter ? Bits(*filter) : "null")); }
  // Reports block 7, which GetBitmap leaves clear, so the caller's bitmap shows which of the two
  // methods filled it.
  void GetBackupBitmap(Bitmap& b) override {
    Log("GetBackupBitmap");
    b.Reset(10);
    b.Set(7, true);
  }
  void GetRemappedBlocks(NumberArray& numbers) override {
    Log("GetRemappedBlocks");
    numbers.Init(1, 9);
    numbers.Set(0, 9);
  }
  std::unique_ptr<Fdisk::SimpleDisk> CreateRemapDisk() override {
    Log("CreateRemapDisk");
    return std::make_unique<orvik_test::MemoryDisk>(512, 8);
  }
  // Logs the arguments before replacing them: the log proves that the caller's bitmap and digests
  // came in, and the new sizes (4 bits, 16 bytes, 10 bits) prove that the results went back out.
  void CalculateIncrementalHashes(Bitmap& hashed, AlignedBuffer& digests, Bitmap& unchanged) override {
    Log("CalculateIncrementalHashes in " + Bits(hashed) + " digests " + std::to_string(digests.Size()));
    hashed.Reset(4);
    hashed.Set(2, true);
    digests.Reset(16, 1);
    unchanged.Reset(10);
    unchanged.Set(5, true);
  }
  void GetIncrementalBitmap(Bitmap& b) override {
    Log("GetIncrementalBitmap");
    b.Reset(3);
  }
  void GetRegionBoundaries(NumberArray& numbers) override {
    Log("GetRegionBoundaries");
    FSProcessor::GetRegionBoundaries(numbers);
  }
  // Returns the deferred flag unchanged, as the base does, and does not call the callback; the log
  // records only whether one was passed, its context and the walk's timing.
  bool SetFileTraversal(FileTraversalCallback* callback, uint64_t context, bool deferred) override {
    Log(std::string("SetFileTraversal ") + (callback ? "callback " : "null ") + std::to_string(context) +
        (deferred ? " deferred" : " now"));
    return deferred;
  }
  // With no exclusions the bitmap is reset to size 0 rather than to ten clear bits. The driver's
  // two paths, keeping the used bitmap or reading it again, depend on this answer.
  void GetExcludedBitmap(Bitmap& b) override {
    Log("GetExcludedBitmap");
    b.Reset(g_excluded.empty() ? 0 : 10);
    for (uint32_t i : g_excluded) b.Set(i, true);
  }
  // chunk_size_ is logged in blocks: the 8192 bytes set by the test over 4096-byte blocks give
  // "chunk 2". The base then builds the real enumerator.
  std::unique_ptr<ChunkEnumerator> CreateChunkEnumerator(const Bitmap& used) override {
    Log("CreateChunkEnumerator " + Bits(used) + " chunk " + std::to_string(chunk_size_));
    return FSProcessor::CreateChunkEnumerator(used);
  }
  void EnableLegacyImageFormat() override { Log("EnableLegacyImageFormat"); }
  bool SetExcludeSwapFiles(bool exclude) override {
    Log(std::string("SetExcludeSwapFiles ") + (exclude ? "yes" : "no"));
    return exclude;
  }
  uint32_t SetExcludeRange(uint32_t first, uint32_t second) override {
    Log("SetExcludeRange " + std::to_string(first) + " " + std::to_string(second));
    return first;
  }
  void GetPartitionInformation(PartitionInformation& r) override {
    Log("GetPartitionInformation");
    FSProcessor::GetPartitionInformation(r);
  }
  // Defined after Merged, because the body constructs a Merged, which in turn derives from this
  // template.
  FSProcessor* Merge(FSProcessor* second, const uint16_t* directory) override;
};

// The processor a merge returns: it owns both sources.
class Merged final : public Recorder<3> {
 public:
  // Takes ownership of both pointers. The geometry is set here because ReadSuperblock does not run
  // on a merged processor, as the log in the merge test shows.
  Merged(FSProcessor* first, FSProcessor* second) : first_(first), second_(second) {
    sectors_per_block_ = 8;
    block_count_ = 10;
    fs_size_ = 80;
  }
  // This line is logged first, then the members go in reverse order of declaration, second_ before
  // first_, and the Recorder<3> base adds its "destroy 3" last.
  ~Merged() override { Log("destroy merged"); }

 private:
  // The order of declaration fixes the order of destruction that the merge test expects: 7, then
  // 6.
  std::unique_ptr<FSProcessor> first_, second_;
};

template <uint32_t kType, bool kCopies>
FSProcessor* Recorder<kType, kCopies>::Merge(FSProcessor* second, const uint16_t* directory) {
  // Logged before the type check, so a refused merge leaves its line too.
  Log(std::string("Merge ") + std::to_string(second->GetFSType()) + (directory ? " named" : " unnamed"));
  // The base throws here, so ownership has not moved: both sources still belong to the caller,
  // which has to destroy them.
  if (second->GetFSType() == 9) return FSProcessor::Merge(second, directory);  // MergeImpossible
  // From here the result owns this object as well, so the caller must let go of both sources or
  // they would be deleted twice.
  return new Merged(this, second);
}

// The factory hands out a plain owning pointer with the signature that ProcessorFactory needs, one
// instance for each processor type.
template <class P>
FSProcessor* Make() {
  return new P();
}

// The index is the file system type id, so a position must match the Recorder's number. Slots 3,
// 6, 7, 9 and 10 are filled; 9 is the type that refuses a merge and 10 the one that overrides
// Copy.
const ProcessorFactory kTable[kFSTypeCount] = {
    nullptr, nullptr, nullptr, Make<Recorder<3>>, nullptr, nullptr, Make<Recorder<6>>, Make<Recorder<7>>,
    nullptr, Make<Recorder<9>>, Make<Recorder<10, true>>, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The recorder merely tests the pointer for null, so Visit is there to make the class concrete.
class TraversalCallback final : public FileTraversalCallback {
 public:
  int Visit(const BackupFileInfo*) override { return 0; }
};

class DriverOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    g_excluded.clear();
    // The registry is a single shared instance; TearDown must lift this override with a null
    // table, or later tests would be given recorders.
    FSTypeRegistry::Instance().OverrideForTesting(kTable);
    source_ = Source(6);
  }
  void TearDown() override { FSTypeRegistry::Instance().OverrideForTesting(nullptr); }

  PartitionInformation Source(uint32_t type) {
    PartitionInformation r;
    r.disk = &disk_;
    r.sector_size = 512;
    r.partition_size = 2048;
    r.fs_type = type;  // no candidates: only the stated type is tried
    return r;
  }
  // The log after the source's superblock was read.
  static std::vector<std::string> Tail() {
    // Skips the lines up to and including the first ReadSuperblock. If there is none the whole log
    // is returned, so a failed comparison shows what did happen. A merge reads two superblocks, so
    // its test compares the full log.
    size_t i = 0;
    while (i < g_log.size() && g_log[i] != "ReadSuperblock") ++i;
    return i < g_log.size() ? std::vector<std::string>(g_log.begin() + i + 1, g_log.end()) : g_log;
  }

  // 4096 sectors hold two partitions of 2048 side by side, which the merge test uses for a source
  // at 0 and an output at 2048.
  orvik_test::MemoryDisk disk_{512, 4096};
  PartitionInformation source_;
};

TEST_F(DriverOptionsTest, FileLevelBackupOptionsCallTheirOperationsInOrder) {
  TraversalCallback callback;
  struct Case {
    const char* name;
    uint32_t options;
    // Copied into g_excluded before the run; an empty list makes the recorder report an empty
    // excluded bitmap.
    std::vector<uint32_t> excluded;
    // The exact calls after the superblock, compared as a whole, so an extra, missing or reordered
    // call fails the case.
    std::vector<std::string> tail;
  };
  const Case cases[] = {
      {"incremental (exclusions passed, nothing excluded)", kOptOpenFromDisk | kOptIncremental,
       {},
       {"SetExcludeSwapFiles yes", "SetExcludeRange 5 9", "CalculateIncrementalHashes in 6: 1 digests 32",
        "GetIncrementalBitmap", "destroy 6"}},
      {"traversal alone walks at once", kOptOpenFromDisk | kOptTraversal,
       {},
       {"SetFileTraversal callback 77 now", "destroy 6"}},
      {"incremental traversal: deferred walk, empty exclusion keeps the caller's bitmap",
       kOptOpenFromDisk | kOptIncremental | kOptTraversal,
       {},
       {"SetExcludeSwapFiles yes", "SetExcludeRange 5 9", "SetFileTraversal callback 77 deferred",
        "CalculateIncrementalHashes in 6: 1 digests 32", "GetIncrementalBitmap", "GetExcludedBitmap",
        "destroy 6"}},
      {"an exclusion re-reads the used blocks into the caller's bitmap",
       kOptOpenFromDisk | kOptIncremental | kOptTraversal,
       {4},
       {"SetExcludeSwapFiles yes", "SetExcludeRange 5 9", "SetFileTraversal callback 77 deferred",
        "CalculateIncrementalHashes in 6: 1 digests 32", "GetIncrementalBitmap", "GetExcludedBitmap", "GetBitmap",
        "destroy 6"}},
      {"enumerator over the caller's bitmap as passed", kOptOpenFromDisk | kOptIncremental | kOptChunkSize,
       {},
       {"SetExcludeSwapFiles yes", "SetExcludeRange 5 9", "CalculateIncrementalHashes in 6: 1 digests 32",
        "GetIncrementalBitmap", "CreateChunkEnumerator 12: 0 11 chunk 2", "destroy 6"}},
      {"enumerator over the re-read bitmap when something is excluded",
       kOptOpenFromDisk | kOptIncremental | kOptTraversal | kOptChunkSize,
       {4},
       {"SetExcludeSwapFiles yes", "SetExcludeRange 5 9", "SetFileTraversal callback 77 deferred",
        "CalculateIncrementalHashes in 6: 1 digests 32", "GetIncrementalBitmap", "GetExcludedBitmap", "GetBitmap",
        "CreateChunkEnumerator 10: 1 2 5 chunk 2", "destroy 6"}},
      {"file filter right after detection", kOptOpenFromDisk | kOptFileFilter,
       {},
       {"SetFileFilter 6: 3", "GetPartitionInformation", "GetPartitionInformation", "destroy 6"}},
      {"backup bitmap with regions and remapped blocks",
       kOptOpenFromDisk | kOptBackupData | kOptSnapshot,
       {},
       {"GetPartitionInformation", "SetExcludeSwapFiles yes", "SetExcludeRange 5 9", "GetPartitionInformation",
        "GetRemappedBlocks", "GetBackupBitmap", "GetRegionBoundaries", "destroy 6"}},
      {"remap disk", kOptOpenFromDisk | kOptRemapDisk, {}, {"CreateRemapDisk", "destroy 6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, so each case has to clear the log itself.
    g_log.clear();
    g_excluded = c.excluded;
    PartitionInformation source = Source(6);
    PartitionInformation output;
    Bitmap used, filter, hashed, unchanged, incremental;
    // Twelve blocks with 0 and 11 set match none of the recorder's bitmaps, which have ten blocks,
    // so "12: 0 11" identifies the caller's own bitmap in the log and afterwards.
    used.Reset(12);
    used.Set(0, true);
    used.Set(11, true);
    // The same bitmap is the input of kOptFileFilter and the output for the excluded blocks of a
    // deferred walk; "6: 3" is its input state.
    filter.Reset(6);
    filter.Set(3, true);
    hashed.Reset(6);
    hashed.Set(1, true);
    AlignedBuffer digests(32, 1);
    NumberArray regions, remapped;
    std::unique_ptr<ChunkEnumerator> enumerator;
    std::unique_ptr<Fdisk::SimpleDisk> remap_disk;
    OperationSettings s;
    s.options = c.options;
    s.source = &source;
    s.output = &output;
    s.used = &used;
    s.filter = &filter;
    s.incremental_hashed = &hashed;
    s.incremental_digests = &digests;
    s.incremental_unchanged = &unchanged;
    s.incremental = &incremental;
    s.traversal_callback = &callback;
    s.traversal_context = 77;
    // The exclusions are set in every case, but the driver passes them on just in the incremental
    // and backup cases; the other expected logs have no such lines.
    s.exclude_swap_files = true;
    s.exclude_first = 5;
    s.exclude_second = 9;
    s.chunk_size = 8192;  // two blocks of 4 KiB
    s.regions = &regions;
    s.remapped = &remapped;
    s.enumerator = &enumerator;
    s.remap_disk = &remap_disk;
    ASSERT_EQ(RunOperationGuarded(s).GetCode(), 0);
    // The strings were logged while the operation ran, so comparing them after the processor is
    // destroyed is fine and lets "destroy 6" be checked as well.
    EXPECT_EQ(Tail(), c.tail);

    // What each path hands back.
    if (c.options & kOptIncremental) {
      // The caller's 6-bit bitmap and 32-byte digests have been replaced by the recorder's smaller
      // results, in the same objects.
      EXPECT_EQ(Bits(hashed), "4: 2");
      EXPECT_EQ(digests.Size(), 16u);
      EXPECT_EQ(Bits(unchanged), "10: 5");
      EXPECT_EQ(incremental.End(), 3u);
    }
    if ((c.options & kOptTraversal) && (c.options & kOptIncremental)) {
      EXPECT_EQ(Bits(filter), c.excluded.empty() ? "0:" : "10: 4");  // the excluded bitmap comes back in `filter`
    }
    // With an enumerator the re-read bitmap goes to the enumerator alone. In the case with block 4
    // excluded and a chunk size, the log shows "10: 1 2 5" there, while the caller's bitmap falls
    // to the next branch and stays "12: 0 11".
    if (!c.excluded.empty() && !(c.options & kOptChunkSize)) {
      EXPECT_EQ(Bits(used), "10: 1 2 5");  // re-read into the caller's bitmap
    } else if (!(c.options & kOptBackupData)) {
      EXPECT_EQ(Bits(used), "12: 0 11");  // the caller's bitmap untouched
    }
    EXPECT_EQ(enumerator != nullptr, (c.options & kOptChunkSize) != 0);
    EXPECT_EQ(remap_disk != nullptr, (c.options & kOptRemapDisk) != 0);
    // For a backup the used bitmap comes from GetBackupBitmap, hence block 7 and not 1, 2 and 5.
    // The base supplies a single region boundary at block 0.
    if (c.options & kOptBackupData) {
      EXPECT_EQ(Bits(used), "10: 7");
      ASSERT_EQ(remapped.Count(), 1u);
      EXPECT_EQ(remapped.Get(0), 9u);
      ASSERT_EQ(regions.Count(), 1u);
      EXPECT_EQ(regions.Get(0), 0u);
    }
  }
}

TEST_F(DriverOptionsTest, LegacyImageIsAskedForBeforeTheSuperblock) {
  ASSERT_EQ(RunOperationGuarded(kOptOpenFromDisk | kOptLegacyImage, nullptr, &source_, nullptr, nullptr, nullptr)
                .GetCode(),
            0);
  // Compared as a whole, because Tail would cut off the line in question, which comes before
  // ReadSuperblock.
  EXPECT_EQ(g_log, (std::vector<std::string>{"create 6", "EnableLegacyImageFormat", "ReadSuperblock", "destroy 6"}));
}

TEST_F(DriverOptionsTest, MergedProcessorOwnsBothSourcesAndIsTheCopysSource) {
  const uint16_t name[] = {'m', 0};
  VolumeParameters parameters;
  parameters.fs_type = 3;
  parameters.merge_directory = name;
  PartitionInformation second = Source(7);
  PartitionInformation output;
  output.disk = &disk_;
  output.sector_size = 512;
  // The output begins where the source's 2048 sectors end, so the two ranges on the shared disk do
  // not overlap.
  output.start = 2048;
  output.partition_size = 2048;
  ASSERT_EQ(RunOperationGuarded(kOptOpenFromDisk | kOptMerge | kOptDestination | kOptResize, &parameters, &source_,
                                &second, &output, nullptr)
                .GetCode(),
            0);
  // The first "create 3" is the merged processor, logged by its Recorder<3> base, and the second
  // is the destination. The 3 after CalculateParameters and Resize is therefore the merged source.
  // The destination goes first, then the merged processor takes 7 and 6 with it.
  EXPECT_EQ(g_log, (std::vector<std::string>{"create 6", "ReadSuperblock", "create 7", "ReadSuperblock",
                                             "Merge 7 named", "create 3", "create 3", "CalculateParameters 3",
                                             "Resize 3", "GetPartitionInformation", "destroy 3",
                                             "destroy merged", "destroy 7", "destroy 6", "destroy 3"}));
  // A merge without a copy gets no name; a refused merge still destroys both sources.
  g_log.clear();
  PartitionInformation refusing = Source(9);
  // With no copy asked for there are no parameters to carry a directory name, so Merge sees a null
  // one and logs "unnamed".
  EXPECT_EQ(RunOperationGuarded(kOptOpenFromDisk | kOptMerge, nullptr, &source_, &refusing, nullptr, nullptr)
                .GetCode(),
            kMergeImpossibleCode);
  // No "create 3" may appear: the refusal comes before a Merged is built, and the second source is
  // destroyed before the first.
  EXPECT_EQ(g_log, (std::vector<std::string>{"create 6", "ReadSuperblock", "create 9", "ReadSuperblock",
                                             "Merge 9 unnamed", "destroy 9", "destroy 6"}));
}

// Counts what the progress reporter delivers (on its own thread).
class ProgressRecorder final : public ProgressSink {
 public:
  void Report(uint32_t step, uint32_t, uint64_t bytes, uint64_t) override {
    // Reports arrive on another thread while the test's thread reads the same plain integers, so
    // each accessor takes this lock as well.
    std::lock_guard<std::mutex> lock(mutex_);
    last_step_ = step;
    last_bytes_ = bytes;
    ++reports_;
  }
  uint32_t last_step() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_step_;
  }
  uint64_t last_bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_bytes_;
  }
  uint32_t reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

 private:
  std::mutex mutex_;
  uint32_t last_step_ = 0, reports_ = 0;
  uint64_t last_bytes_ = 0;
};

// A disk that notes the reads made without a buffer (the snapshot's copies).
class SnapshotDisk final : public orvik_test::MemoryDisk {
 public:
  using MemoryDisk::MemoryDisk;
  // A null buffer means there is nowhere to put data, so the request is recorded and reported as
  // successful without reaching the memory disk. Ordinary reads and writes pass through.
  Common::Error Op(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) override {
    if (buffer == nullptr) {
      copied.emplace_back(sector, count);
      return Common::Error();
    }
    return MemoryDisk::Op(op, sector, buffer, count);
  }
  Common::Error PrepareSnapshot(uint32_t) override {
    ++prepared;
    return Common::Error();
  }
  Common::Error DeclareSnapshotLayout(uint32_t, uint32_t, uint64_t, const uint8_t*) override {
    ++declared;
    return Common::Error();
  }
  // Pairs of first sector and sector count, in the order requested; sectors count from the start
  // of the disk, not of the partition.
  std::vector<std::pair<uint64_t, uint64_t>> copied;
  int prepared = 0, declared = 0;
};

TEST_F(DriverOptionsTest, SnapshotCopyReachesCopyAndReportsProgressOfEveryRun) {
  // A processor that keeps the base copy: the used blocks are read into the
  // snapshot, progress counts them, then the control structures are read.
  SnapshotDisk disk(512, 4096);
  ProgressRecorder sink;
  uint64_t counter = 0;
  VolumeParameters parameters;
  parameters.progress_sink = &sink;
  parameters.progress_counter = &counter;
  PartitionInformation source = Source(6);
  source.disk = &disk;
  // A start other than 0 makes it visible whether the copy adds the partition's offset to the
  // block positions.
  source.start = 100;
  PartitionInformation output;
  ASSERT_EQ(RunOperationGuarded(kOptOpenFromDisk | kOptReadControl | kOptSnapshot, &parameters, &source, nullptr,
                                &output, nullptr)
                .GetCode(),
            0);
  // The two middle lines come from the base's Copy: the used blocks have to be known before they
  // can be copied, and the control structures are read after that.
  EXPECT_EQ(Tail(), (std::vector<std::string>{"GetPartitionInformation", "GetBitmap", "ReadControlStructures 0 null",
                                              "GetPartitionInformation", "destroy 6"}));
  using Run = std::pair<uint64_t, uint64_t>;
  // Block 1 starts at 100 + 1 * 8 = 108 and the run of two blocks has 16 sectors; block 5 starts
  // at 100 + 5 * 8 = 140 and has 8.
  EXPECT_EQ(disk.copied, (std::vector<Run>{{108, 16}, {140, 8}}));  // blocks 1-2 and 5 of 8 sectors
  EXPECT_EQ(disk.prepared, 1);
  EXPECT_EQ(disk.declared, 1);
  EXPECT_TRUE(output.valid);
  // The run is over once the processor is gone: the last report is step 1000
  // with every copied byte, and the caller's counter holds them.
  EXPECT_EQ(sink.last_step(), 1000u);
  // 16 + 8 = 24 sectors of 512 bytes, 12288 bytes in all.
  EXPECT_EQ(sink.last_bytes(), 24u * 512);
  EXPECT_EQ(counter, 24u * 512);
  EXPECT_GE(sink.reports(), 3u);  // step 0 and one per run

  // A label change that fails after a snapshot copy wrote nothing: the
  // sectors the copy read do not mark the volume modified.
  bool modified = false;
  PartitionInformation again = Source(6);
  again.disk = &disk;
  // The recorder does not override SetParameters, so the base refuses the label with this code,
  // after the snapshot copy has already been made.
  EXPECT_EQ(RunOperationGuarded(kOptOpenFromDisk | kOptReadControl | kOptSnapshot | kOptSetParameters, &parameters,
                                &again, nullptr, &output, &modified)
                .GetCode(),
            kUnableToSetVolumeLabelCode);
  EXPECT_FALSE(modified);

  // A processor that overrides Copy: the driver reaches it, and nothing else
  // reads the control structures.
  g_log.clear();
  PartitionInformation checked = Source(10);
  ASSERT_EQ(RunOperationGuarded(kOptOpenFromDisk | kOptReadControl | kOptSnapshot, nullptr, &checked, nullptr,
                                &output, nullptr)
                .GetCode(),
            0);
  // GetBitmap and ReadControlStructures are absent because the overriding Copy does not call the
  // base.
  EXPECT_EQ(Tail(), (std::vector<std::string>{"GetPartitionInformation", "Copy", "GetPartitionInformation",
                                              "destroy 10"}));
}

// What the base does for every operation a family may leave to it.
class Bare final : public FSProcessor {
 public:
  uint32_t GetFSType() const override { return 6; }
  void ReadSuperblock() override {}
  void ReadControlStructures(uint32_t, const PartitionInformation*) override { ++control_reads; }
  void CalculateParameters(const VolumeParameters*, FSProcessor*) override {}
  void Resize(FSProcessor&) override {}
  void Format() override {}
  // Four blocks with block 2 set, a value the test can recognise when the base falls back on this
  // method.
  void GetBitmap(Bitmap& b) override {
    b.Reset(4);
    b.Set(2, true);
  }
  int control_reads = 0;
};

TEST(ProcessorDefaultsTest, EveryOperationLeftToTheBaseDoesWhatItsContractSays) {
  orvik_test::MemoryDisk disk(512, 64);
  // Gives each check a fresh processor on the 64-sector disk, so a refused call cannot influence
  // the next one.
  auto placed = [&] {
    auto p = std::make_unique<Bare>();
    p->SetPlacement(&disk, 0, 0, 64, nullptr, nullptr, nullptr, nullptr);
    return p;
  };
  // Refusals: the error code each base raises.
  const struct {
    const char* name;
    std::function<void(Bare&)> call;
    int code;
  } refusals[] = {
      {"SetFileFilter", [](Bare& p) { p.SetFileFilter(nullptr); }, kInternalError},
      {"SetParameters", [](Bare& p) { p.SetParameters(nullptr); }, kUnableToSetVolumeLabelCode},
      {"Merge", [](Bare& p) { delete p.Merge(&p, nullptr); }, kMergeImpossibleCode},
      {"EnableLegacyImageFormat", [](Bare& p) { p.EnableLegacyImageFormat(); }, kUnsupportedImageVersionCode},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto p = placed();
    try {
      r.call(*p);
      // Reached when the call returns instead of throwing; it marks the case as failed and lets
      // the loop go on to the remaining refusals.
      ADD_FAILURE() << "accepted";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), r.code);
    }
  }
  // Answers: each output starts non-empty so that emptying it shows.
  auto p = placed();
  Bitmap a, b, c;
  a.Reset(9);
  b.Reset(9);
  c.Reset(9);
  AlignedBuffer digests(64, 8);
  p->CalculateIncrementalHashes(a, digests, b);
  EXPECT_EQ(a.End(), 0u);
  EXPECT_EQ(b.End(), 0u);
  EXPECT_EQ(digests.Size(), 0u);
  p->GetIncrementalBitmap(c);
  EXPECT_EQ(c.End(), 0u);
  // Filled again because the previous call emptied it; without this a GetExcludedBitmap that did
  // nothing would pass.
  c.Reset(9);
  p->GetExcludedBitmap(c);
  EXPECT_EQ(c.End(), 0u);
  // The base answers with GetBitmap's result, so block 2 of 4 appears.
  p->GetBackupBitmap(c);  // the used bitmap
  EXPECT_EQ(Bits(c), "4: 2");
  NumberArray numbers;
  // Three entries to begin with, so the count of 0 below shows that the base emptied the array.
  numbers.Init(3, 7);
  p->GetRemappedBlocks(numbers);
  EXPECT_EQ(numbers.Count(), 0u);
  p->GetRegionBoundaries(numbers);
  ASSERT_EQ(numbers.Count(), 1u);
  EXPECT_EQ(numbers.Get(0), 0u);
  EXPECT_EQ(p->CreateRemapDisk(), nullptr);
  // The answer mirrors the deferred argument even when the callback is null.
  EXPECT_TRUE(p->SetFileTraversal(nullptr, 5, true));
  EXPECT_FALSE(p->SetFileTraversal(nullptr, 5, false));
  EXPECT_TRUE(p->SetExcludeSwapFiles(true));
  EXPECT_FALSE(p->SetExcludeSwapFiles(false));
  EXPECT_EQ(p->SetExcludeRange(11, 22), 11u);
  const uint64_t before = p->sectors_written();
  p->ReplayJournal(nullptr);  // nothing
  EXPECT_EQ(p->sectors_written(), before);
  p->SetChunkSize(1024);
  Bitmap used;
  used.Reset(4);
  used.Set(1, true);
  std::unique_ptr<ChunkEnumerator> e = p->CreateChunkEnumerator(used);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->GetPosition(), 0u);  // the chunk of blocks 0-1 (two 512-byte blocks), the only one with data
  // Block 1 is the one used block, so the second chunk, blocks 2-3, holds nothing and there is no
  // further position.
  EXPECT_FALSE(e->Next());
  EXPECT_FALSE(e->QueryFlag());
  // None of the defaults called on this processor may read the control structures behind the
  // caller's back.
  EXPECT_EQ(p->control_reads, 0);
}

}  // namespace
