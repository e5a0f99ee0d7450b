// The operation driver and the registry, driven with recording fake processors in a test registry.
#include "engine/engine_errors.h"
#include "engine/fs_processor.h"
#include "engine/fs_registry.h"
#include "engine/operation.h"
#include "support/memory_disk.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace resizer;

// Lines carry the type id where several types take part, so the order in which detection tries
// them can be read from the log.
std::vector<std::string> g_log;
// How each fake type answers ReadSuperblock: 0 accept, 1 InvalidFileSystem,
// 2 ErrorInSuperblock, 3 Canceled, 4 std::bad_alloc, 5 std::length_error.
int g_answer[kFSTypeCount];

template <uint32_t kType>
class FakeProcessor final : public FSProcessor {
 public:
  FakeProcessor() { g_log.push_back("create " + std::to_string(kType)); }
  ~FakeProcessor() override { g_log.push_back("destroy " + std::to_string(kType)); }
  uint32_t GetFSType() const override { return kType; }
  void ReadSuperblock() override {
    // Logged before the answer is chosen, so types that refuse by throwing leave a line too.
    g_log.push_back("ReadSuperblock " + std::to_string(kType));
    switch (g_answer[kType]) {
      case 1:
        // A refusal of this kind lets detection go on to the next candidate; the error in the next
        // case ends it.
        throw InvalidFileSystem(1, 0x3100FF00);
      case 2:
        throw ErrorInSuperblock(2, 0x3100FF00, kUnsupportedFileSystemCode, EngineErrorText(kUnsupportedFileSystemCode));
      case 3:
        throw Canceled(3, 0x3100FF00);
      case 4:
        // This and the next case throw standard exceptions that are not engine errors, to see how
        // the driver converts them.
        throw std::bad_alloc();
      case 5:
        throw std::length_error("vector");
      default:
        // The base copies these counts into the record, where the detection test finds 10 blocks
        // and 4 free.
        block_count_ = 10;
        free_blocks_ = 4;
    }
  }
  void ReadControlStructures(uint32_t mode, const PartitionInformation* known) override {
    g_log.push_back("ReadControlStructures " + std::to_string(mode) + (known ? " known" : " null"));
  }
  // Replaces the base's work with a log line, which is why the snapshot case expects no bitmap or
  // control structure read.
  void PrepareSnapshot() override { g_log.push_back("PrepareSnapshot"); }
  void CalculateParameters(const VolumeParameters*, FSProcessor* source) override {
    g_log.push_back(std::string("CalculateParameters ") + (source ? "source" : "none"));
    block_count_ = 10;
  }
  // Records the cancel state of both processors at the moment of the copy, when it matters;
  // afterwards they are destroyed and could not be asked.
  void Resize(FSProcessor& source) override {
    g_log.push_back(std::string("Resize cancel=") + (CancelEnabled() ? "on" : "off") +
                    " source cancel=" + (source.CancelEnabled() ? "on" : "off"));
  }
  void Format() override { g_log.push_back("Format"); }
  void GetBitmap(Bitmap& b) override {
    g_log.push_back("GetBitmap");
    b.Reset(10);
  }
  // Logs and then lets the base fill the record, since tests check the record's contents and not
  // just the calls.
  void GetPartitionInformation(PartitionInformation& r) override {
    g_log.push_back("GetPartitionInformation");
    FSProcessor::GetPartitionInformation(r);
  }
  void SetPartitionInformation(const PartitionInformation& r) override {
    g_log.push_back("SetPartitionInformation");
    FSProcessor::SetPartitionInformation(r);
  }
  void ReplayJournal(const VolumeParameters*) override { g_log.push_back("ReplayJournal"); }
  void SetParameters(const VolumeParameters*) override { g_log.push_back("SetParameters"); }
};

template <uint32_t kType>
FSProcessor* MakeFake() {
  return new FakeProcessor<kType>();
}

// Indexed by type id; slot 14 is empty, so detection with all candidates has to cope with a type
// that has no factory.
const ProcessorFactory kFakeTable[kFSTypeCount] = {
    MakeFake<0>,  MakeFake<1>,  MakeFake<2>,  MakeFake<3>,  MakeFake<4>, MakeFake<5>,
    MakeFake<6>,  MakeFake<7>,  MakeFake<8>,  MakeFake<9>,  MakeFake<10>, MakeFake<11>,
    MakeFake<12>, MakeFake<13>, nullptr,      MakeFake<15>, MakeFake<16>,
};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    for (int& a : g_answer) a = 1;  // every type refuses unless a test says otherwise
    // Type 0 is the fallback when the others refuse, so it must accept from the start.
    g_answer[0] = 0;
    FSTypeRegistry::Instance().OverrideForTesting(kFakeTable);
    record_.disk = &disk_;
    record_.sector_size = 512;
    record_.partition_size = 2048;
    // One bit for each type id; all set means that detection may try every type.
    record_.candidate_types = 0xFFFFFFFFu;
  }
  void TearDown() override { FSTypeRegistry::Instance().OverrideForTesting(nullptr); }

  // The log without the create/ReadSuperblock lines of refusing types.
  std::vector<std::string> Calls() const { return g_log; }

  orvik_test::MemoryDisk disk_{512, 4096};
  PartitionInformation record_;
};

TEST_F(DriverTest, DetectionTriesTypesInIdOrderAndStopsAtTheFirstThatAccepts) {
  g_answer[5] = 0;
  ASSERT_EQ(DetectFileSystem(record_).GetCode(), 0);
  EXPECT_EQ(record_.fs_type, 5u);
  std::vector<std::string> expected;
  // Each refusing processor is destroyed before the next is created, so no two are alive together.
  // Type 0 does not appear, as it is a fallback and not a first candidate.
  for (int id = 1; id <= 4; ++id) {
    expected.push_back("create " + std::to_string(id));
    expected.push_back("ReadSuperblock " + std::to_string(id));
    expected.push_back("destroy " + std::to_string(id));
  }
  expected.insert(expected.end(), {"create 5", "ReadSuperblock 5", "GetPartitionInformation",
                                   "GetPartitionInformation", "destroy 5"});
  EXPECT_EQ(Calls(), expected);
  EXPECT_EQ(record_.block_count, 10u);
  EXPECT_EQ(record_.free_blocks, 4u);
}

TEST_F(DriverTest, DetectionFallsBackToNoFileSystemAndHonoursStatedType) {
  // Nothing accepts: the no-file-system processor (type 0) stands in.
  ASSERT_EQ(DetectFileSystem(record_).GetCode(), 0);
  EXPECT_EQ(record_.fs_type, 0u);
  // Candidates 0: only the stated type is created.
  g_log.clear();
  // The record still holds what the first detection stored, so type and candidates are both set
  // anew.
  record_.fs_type = 0;
  record_.candidate_types = 0;
  ASSERT_EQ(DetectFileSystem(record_).GetCode(), 0);
  EXPECT_EQ(g_log.front(), "create 0");
  // A stated type that refuses, with no other candidate: InvalidFileSystem.
  g_log.clear();
  record_.fs_type = 7;
  // Bit 7 names the stated type itself, so once it refuses no candidate is left, and this time
  // there is no fallback to type 0.
  record_.candidate_types = 1u << 7;
  EXPECT_EQ(DetectFileSystem(record_).GetCode(), kInvalidFileSystemCode);
  EXPECT_EQ(record_.candidate_types, 0u);
}

TEST_F(DriverTest, ErrorInSuperblockEndsDetectionWithTheRaisersTypeId) {
  g_answer[3] = 2;
  // Type 9 comes after 3 in id order, so its absence from the log proves that the error stopped
  // the search.
  g_answer[9] = 0;  // would accept, but must never be tried
  Common::Error e = DetectFileSystem(record_);
  EXPECT_EQ(e.GetCode(), kUnsupportedFileSystemCode);
  EXPECT_EQ(record_.fs_type, 3u);
  EXPECT_EQ(record_.candidate_types, 0u);
  EXPECT_FALSE(record_.valid);
  EXPECT_EQ(record_.error.GetCode(), kUnsupportedFileSystemCode);
  for (const std::string& line : g_log) EXPECT_NE(line, "create 9");
}

TEST_F(DriverTest, CancelledOperationLeavesTheRecordUnchanged) {
  // Type 1 refuses first and type 2 then cancels, so the record has to survive a detection already
  // under way.
  g_answer[2] = 3;
  record_.caller_value = 77;
  record_.fs_size = 123;
  PartitionInformation before = record_;
  Common::Error e = DetectFileSystem(record_);
  EXPECT_EQ(e.GetCode(), kCanceledCode);
  uint8_t a[kStoredPartitionInformationBytes], b[kStoredPartitionInformationBytes];
  // The stored form lets all the encoded fields be compared at once; 77 and 123 are there so that
  // a reset to zero would show. The disk pointer is compared separately.
  EncodePartitionInformation(before, a);
  EncodePartitionInformation(record_, b);
  EXPECT_EQ(0, memcmp(a, b, sizeof(a)));
  EXPECT_EQ(record_.disk, before.disk);
}

TEST_F(DriverTest, CallOrderPerOperation) {
  g_answer[6] = 0;
  VolumeParameters parameters;
  parameters.fs_type = 6;
  // A second disk keeps the copy's source and target apart, so cancelling stays enabled in the
  // copy case; the overlapping move below expects the opposite.
  orvik_test::MemoryDisk target(512, 4096);
  // The flag stays false: its address makes cancelling possible, but no operation here is actually
  // cancelled.
  std::atomic<bool> cancel{false};
  record_.cancel = &cancel;
  struct Case {
    const char* name;
    uint32_t options;
    std::vector<std::string> tail;  // the calls after the source's detection
  };
  // In the copy case both processors have type 6, and one of them is already destroyed when
  // ReplayJournal runs; the log does not say which.
  const Case cases[] = {
      {"read", kOptOpenFromDisk | kOptReadControl,
       {"GetPartitionInformation", "ReadControlStructures 0 null", "GetPartitionInformation", "destroy 6"}},
      {"snapshot", kOptOpenFromDisk | kOptReadControl | kOptSnapshot,
       {"GetPartitionInformation", "PrepareSnapshot", "GetPartitionInformation", "destroy 6"}},
      {"backup", kOptOpenFromDisk | kOptReadControl | kOptBackupData | kOptQuickRead,
       {"GetPartitionInformation", "ReadControlStructures 1 null", "GetPartitionInformation", "GetBitmap",
        "destroy 6"}},
      {"label", kOptOpenFromDisk | kOptSetParameters,
       {"SetParameters", "GetPartitionInformation", "destroy 6"}},
      {"copy", kOptOpenFromDisk | kOptDestination | kOptResize | kOptReplayJournal,
       {"create 6", "CalculateParameters source", "Resize cancel=on source cancel=on", "GetPartitionInformation",
        "destroy 6", "ReplayJournal", "destroy 6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_log.clear();
    // A fresh copy for each case, so that what a run writes into the record does not reach the
    // next one.
    PartitionInformation source = record_;
    PartitionInformation output;
    output.disk = &target;
    output.sector_size = 512;
    output.partition_size = 4096;
    bool modified = false;
    ASSERT_EQ(RunOperationGuarded(c.options, &parameters, &source, nullptr, &output, &modified).GetCode(), 0);
    // Skip the refusals of types 1 to 5, then the accepted type's open.
    size_t i = 0;
    while (i < g_log.size() && g_log[i] != "ReadSuperblock 6") ++i;
    // Besides reporting a type 6 that was not opened, this stops the test before i + 1 could point
    // past the end of the log.
    ASSERT_LT(i, g_log.size());
    std::vector<std::string> tail(g_log.begin() + i + 1, g_log.end());
    EXPECT_EQ(tail, c.tail);
  }
}

TEST_F(DriverTest, FormatCreatesPlansAndFormatsWithoutASource) {
  VolumeParameters parameters;
  // Type 13 is set to refuse in SetUp, yet the format succeeds, because without a source no
  // superblock is read.
  parameters.fs_type = 13;
  PartitionInformation output;
  output.disk = &disk_;
  output.sector_size = 512;
  output.partition_size = 1000;
  ASSERT_EQ(RunOperationGuarded(kOptDestination | kOptFormat, &parameters, nullptr, nullptr, &output, nullptr).GetCode(), 0);
  EXPECT_EQ(g_log, (std::vector<std::string>{"create 13", "CalculateParameters none", "Format",
                                             "GetPartitionInformation", "destroy 13"}));
  EXPECT_EQ(output.fs_type, 13u);
  EXPECT_TRUE(output.valid);
}

TEST_F(DriverTest, OverlappingMoveIsNeverCancellable) {
  g_answer[6] = 0;
  VolumeParameters parameters;
  parameters.fs_type = 6;
  std::atomic<bool> cancel{false};
  record_.cancel = &cancel;
  PartitionInformation output;
  output.disk = &disk_;  // same disk, overlapping range
  output.sector_size = 512;
  // The source covers sectors 0 to 2047 and the target 1024 to 3071, so 1024 sectors are shared.
  // Stopping halfway could leave source data already overwritten.
  output.start = 1024;
  output.partition_size = 2048;
  // No modified flag given: cancel is disabled all the same.
  ASSERT_EQ(RunOperationGuarded(kOptOpenFromDisk | kOptDestination | kOptResize, &parameters, &record_, nullptr,
                                &output, nullptr)
                .GetCode(),
            0);
  // Without this flag a run that produced no Resize line would pass, as the loop would compare
  // nothing.
  bool seen = false;
  for (const std::string& line : g_log)
    if (line.rfind("Resize", 0) == 0) {
      EXPECT_EQ(line, "Resize cancel=off source cancel=off");
      seen = true;
    }
  EXPECT_TRUE(seen);
}

TEST_F(DriverTest, BrokenSettingsAreRefusedBeforeAnyVolumeIsOpened) {
  VolumeParameters parameters;
  const uint16_t empty_name[1] = {0};
  // A directory name that is present but empty, as opposed to a null pointer.
  parameters.merge_directory = empty_name;
  PartitionInformation second = record_;
  PartitionInformation output;
  EXPECT_EQ(RunOperationGuarded(kOptOpenFromDisk | kOptMerge | kOptResize, &parameters, &record_, &second, &output,
                                nullptr)
                .GetCode(),
            kInternalError);
  // Processors log their creation, so an empty log proves that the refusal came before the first
  // one was made.
  EXPECT_TRUE(g_log.empty());
  PartitionInformation no_disk;
  EXPECT_EQ(RunOperationGuarded(kOptOpenFromDisk, nullptr, &no_disk, nullptr, &output, nullptr).GetCode(),
            kInternalError);
  // A stored record holding an error cannot be a copy's source.
  PartitionInformation stored = record_;
  stored.fs_type = 6;
  // The record has a type and a disk but carries an error from earlier, and the copy is refused
  // with its own code rather than with the stored one.
  stored.error = Common::Error(1, 0x3100FF00, kInvalidFileSystemCode);
  parameters.fs_type = 6;
  EXPECT_EQ(RunOperationGuarded(kOptOpenFromRecord | kOptDestination, &parameters, &stored, nullptr, &output, nullptr)
                .GetCode(),
            kResizeImpossibleCode);
}

TEST_F(DriverTest, StoredRecordOpensWithoutTheDiskAndIsCheckedFirst) {
  PartitionInformation stored = record_;
  stored.fs_type = 6;
  stored.fs_size = 2048;
  stored.sectors_per_block = 1;
  stored.block_count = 10;
  stored.free_blocks = 4;
  stored.valid = true;
  // Type 6 still refuses in ReadSuperblock here, so success itself shows that the record was used
  // instead of the superblock.
  ASSERT_EQ(RunOperationGuarded(kOptOpenFromRecord | kOptReplayJournal, nullptr, &stored, nullptr, nullptr, nullptr)
                .GetCode(),
            0);
  EXPECT_EQ(g_log, (std::vector<std::string>{"create 6", "SetPartitionInformation", "ReplayJournal", "destroy 6"}));
  // A corrupt stored record (no sectors per block) is refused before anything runs on it.
  g_log.clear();
  stored.sectors_per_block = 0;
  EXPECT_EQ(RunOperationGuarded(kOptOpenFromRecord | kOptReplayJournal, nullptr, &stored, nullptr, nullptr, nullptr)
                .GetCode(),
            kInternalError);
  // The processor is created and given the record, but ReplayJournal is missing: the check fails
  // between the two, and the processor is still destroyed.
  EXPECT_EQ(g_log, (std::vector<std::string>{"create 6", "SetPartitionInformation", "destroy 6"}));
}

TEST_F(DriverTest, ForeignExceptionsComeBackAsEngineErrors) {
  // An allocation failure that bypassed the engine's handler, and any other
  // standard exception, end the operation with an error value, never an escape.
  const struct {
    int answer;
    int code;
  } cases[] = {{4, kNotEnoughMemoryCode}, {5, kInternalError}};
  for (const auto& c : cases) {
    // Type 1 is the first candidate tried, so the exception leaves the very first ReadSuperblock.
    g_answer[1] = c.answer;
    // Works on a copy, so the error stored by one case is not the starting state of the next.
    PartitionInformation record = record_;
    EXPECT_EQ(DetectFileSystem(record).GetCode(), c.code);
    EXPECT_EQ(record.error.GetCode(), c.code);
    EXPECT_FALSE(record.valid);
  }
}

// Uses no fixture and so sees the built-in table, provided that DriverTest's TearDown has lifted
// its override.
TEST(RegistryTest, SlotsNamesAndFactories) {
  // Slot 14 lies inside the table but has no factory, while 17 is past the last id, 16; both have
  // to end in the same exception.
  EXPECT_THROW(CreateProcessor(14), InvalidFileSystem);
  EXPECT_THROW(CreateProcessor(17), InvalidFileSystem);
  EXPECT_EQ(CreateProcessor(0)->GetFSType(), 0u);
  for (uint32_t id : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 15u, 16u})
    EXPECT_EQ(CreateProcessor(id)->GetFSType(), id) << id;
  const struct {
    uint32_t id;
    const char* name;
  } names[] = {{1, "reiser4"}, {4, "ext4"}, {8, "hfsx"}, {12, "vfat"}, {13, "vfat"}, {16, "gfs2"}, {11, "hpfs"}};
  for (const auto& n : names) EXPECT_STREQ(GetFSTypeName(n.id), n.name);
  // Having a processor does not imply having a name: 0 and 15 can be created above but return null
  // here, so callers must check the result.
  for (uint32_t id : {0u, 14u, 15u, 17u, 1000u}) EXPECT_EQ(GetFSTypeName(id), nullptr) << id;
}

}  // namespace
