// Engine error classes: codes, catch-by-base relations, the superblock error's type word and causes.
#include "engine/engine_errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "foundation/common/catalogue.h"

namespace {

// One row of the table the first test walks: raise throws the class under test, and the other
// fields say what the caught error must report. The name is only a trace label, needed because
// several rows share a code and a text.
struct ClassCase {
  const char* name;
  std::function<void()> raise;
  int code;
  unsigned catalogue_index;
  const char* text;
};

// Wraps the throw in a callable, so that rows for unrelated classes fit one std::function type. E
// must be constructible from these two arguments, and has to be spelled out by the caller because
// nothing deduces it.
template <class E>
std::function<void()> Raiser() {
  return [] { throw E(7, 0x30109999); };
}

TEST(EngineErrorsTest, EachClassCarriesItsCodeAndCatalogueText) {
  using namespace resizer;
  // Rows with the same code must also agree on index and text, because the index is looked up from
  // the code alone: the three classes with 0x70008 all map to 292, and the two with 0x70019 both
  // map to 268.
  const ClassCase cases[] = {
      {"NotEnoughMemory", Raiser<NotEnoughMemory>(), 0x70002, 290, "Not enough memory"},
      {"InvalidFileSystem", Raiser<InvalidFileSystem>(), 0x70005, 286, "Invalid format"},
      {"InvalidPartitionSize", Raiser<InvalidPartitionSize>(), 0x70006, 287, "Invalid partition size"},
      {"FormatImpossible", Raiser<FormatImpossible>(), 0x70007, 281, "Format impossible"},
      {"ResizeImpossible", Raiser<ResizeImpossible>(), 0x70008, 292, "Resize impossible"},
      {"ResizeRequired", Raiser<ResizeRequired>(), 0x70008, 292, "Resize impossible"},
      {"FullCopyingRequired", Raiser<FullCopyingRequired>(), 0x70008, 292, "Resize impossible"},
      {"UnableToSetVolumeLabel", Raiser<UnableToSetVolumeLabel>(), 0x70009, 294, "Unable to set volume label"},
      {"UnsupportedFSVersion", Raiser<UnsupportedFSVersion>(), 0x7000A, 298, "Unsupported file system version"},
      {"CorruptFAT", Raiser<CorruptFAT>(), 0x7000B, 267, "FAT corrupted"},
      {"CorruptDirectory", Raiser<CorruptDirectory>(), 0x7000E, 266, "Directory corrupted"},
      {"InvalidFileSize", Raiser<InvalidFileSize>(), 0x7000F, 285, "Invalid file size"},
      {"CorruptGroupDescriptor", Raiser<CorruptGroupDescriptor>(), 0x70011, 269, "The group descriptor is corrupted."},
      {"CorruptInode", Raiser<CorruptInode>(), 0x70012, 272, "I-node corrupted"},
      {"InconsistentLinkCount", Raiser<InconsistentLinkCount>(), 0x70013, 282, "Inconsistent link count"},
      {"InvalidBlockList", Raiser<InvalidBlockList>(), 0x70014, 283, "Invalid block list"},
      {"CorruptBlockBitmap", Raiser<CorruptBlockBitmap>(), 0x70016, 265, "Block bitmap corrupted"},
      {"CorruptInodeBitmap", Raiser<CorruptInodeBitmap>(), 0x70017, 273, "I-node bitmap corrupted"},
      {"CorruptMFTBitmap", Raiser<CorruptMFTBitmap>(), 0x70018, 274, "MFT bitmap corrupted"},
      {"CorruptFileRecord", Raiser<CorruptFileRecord>(), 0x70019, 268, "File record corrupted"},
      {"NoFileRecordMagic", Raiser<NoFileRecordMagic>(), 0x70019, 268, "File record corrupted"},
      {"InvalidFileReference", Raiser<InvalidFileReference>(), 0x7001A, 284, "Invalid file reference"},
      {"CorruptAttributeList", Raiser<CorruptAttributeList>(), 0x7001B, 264, "Attribute list corrupted"},
      {"CorruptRunList", Raiser<CorruptRunList>(), 0x7001C, 276, "Run list corrupted"},
      {"CorruptNode", Raiser<CorruptNode>(), 0x7001D, 275, "Node corrupted"},
      {"UnfinishedTransactions", Raiser<UnfinishedTransactions>(), 0x7001E, 295, "Journal contains unfinished transactions"},
      {"UnsupportedImageVersion", Raiser<UnsupportedImageVersion>(), 0x7001F, 299, "The backup archive was created by newer version of Vantrel Test Program"},
      {"SnapshotError", Raiser<SnapshotError>(), 0x70021, 293, "Unable to create volume snapshot"},
      {"Canceled", Raiser<Canceled>(), 0x70022, 263, "Operation canceled by user"},
      {"BadBlocks", Raiser<BadBlocks>(), 0x70023, 262, "Partition with bad blocks cannot be resized"},
      {"MergeImpossible", Raiser<MergeImpossible>(), 0x70024, 289, "Merge impossible"},
      {"CorruptIndex", Raiser<CorruptIndex>(), 0x70025, 271, "Index corrupted"},
      {"LimitOf32Bit", Raiser<LimitOf32Bit>(), 0x70026, 288, "File System is too large for 32-bit version."},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EngineErrorCatalogueIndex(c.code), c.catalogue_index);
    try {
      c.raise();
      // Reached only when raise returns normally; without it, a row that throws nothing would
      // pass. The failure is not fatal, so the remaining rows still run.
      ADD_FAILURE() << "nothing raised";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), c.code);
      std::basic_string<unsigned short> text;
      error.GetText(text);
      // Narrowing each 16-bit unit to a char loses nothing here, because the expected texts are
      // plain ASCII.
      EXPECT_EQ(std::string(text.begin(), text.end()), c.text);
      EXPECT_EQ(error.TextAddress(), Common::CatalogueText(c.catalogue_index));  // not copied
    }
  }
}

// The handlers name the base class on purpose. If a class stopped deriving from it, the exception
// would pass the handler and fail the test, even though its code were still right.
TEST(EngineErrorsTest, ClassesSharingACodeAreCaughtByTheOwningClass) {
  const std::function<void()> raisers[] = {
      [] { throw resizer::ResizeRequired(1, 2); },
      [] { throw resizer::FullCopyingRequired(1, 2); },
  };
  for (const auto& raise : raisers) {
    try {
      raise();
      ADD_FAILURE();
    } catch (const resizer::ResizeImpossible& error) {
      EXPECT_EQ(error.GetCode(), 0x70008);
    }
  }
  try {
    throw resizer::NoFileRecordMagic(1, 2);
  } catch (const resizer::CorruptFileRecord& error) {
    EXPECT_EQ(error.GetCode(), 0x70019);
  }
}

TEST(EngineErrorsTest, ErrorInSuperblockKeepsRaisersCodeAndTypeWord) {
  // The inner handler plays the part of a layer that adds the type word while the error is in
  // flight. It has to catch by non-const reference: a handler taking a copy would set 6 on that
  // copy, and the outer handler would still see 0.
  try {
    try {
      throw resizer::ErrorInSuperblock(3, 0x30109999, resizer::kUnsupportedFileSystemCode,
                                       resizer::EngineErrorText(resizer::kUnsupportedFileSystemCode));
    } catch (resizer::ErrorInSuperblock& error) {
      EXPECT_EQ(error.GetFSType(), 0u);  // raisers leave it 0
      error.SetFSType(6);                // as the operation driver does
      // A bare throw passes on the same exception object, including the type word just set.
      throw;
    }
  } catch (const resizer::ErrorInSuperblock& error) {
    EXPECT_EQ(error.GetCode(), 0x70010);
    EXPECT_EQ(error.GetFSType(), 6u);
    EXPECT_EQ(resizer::EngineErrorCatalogueIndex(0x70010), 297u);
  }
}

// The outer code tells which kind of operation failed, while Inner() still gives the device's own
// code. One device error serves as the cause of all three, so wrapping it must leave it usable for
// the next.
TEST(EngineErrorsTest, ReadAndWriteErrorsCarryTheDeviceErrorInside) {
  Common::Error device(1, 0x30109999, 0x590006, "device failed");
  Common::Error read = resizer::MakeReadError(5, 0x30109999, device);
  Common::Error write = resizer::MakeWriteError(6, 0x30109999, device);
  resizer::SnapshotError snapshot(7, 0x30109999, device);
  EXPECT_EQ(read.GetCode(), 0x70003);
  EXPECT_EQ(write.GetCode(), 0x70004);
  EXPECT_EQ(snapshot.GetCode(), 0x70021);
  EXPECT_EQ(read.Inner().GetCode(), 0x590006);
  EXPECT_EQ(write.Inner().GetCode(), 0x590006);
  EXPECT_EQ(snapshot.Inner().GetCode(), 0x590006);
}

TEST(EngineErrorsTest, InternalErrorsAndOutOfMemoryHelpers) {
  try {
    resizer::ThrowInternalError(9, 0x30109999, "Internal error: test");
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x70001);
    std::basic_string<unsigned short> text;
    error.GetText(text);
    // "Internal error: test" has 20 characters, so the caller's text arrives with nothing added or
    // cut off.
    EXPECT_EQ(text.size(), 20u);
  }
  EXPECT_THROW(resizer::ThrowNotEnoughMemory(), resizer::NotEnoughMemory);
  // Internal errors have no catalogue entry: their index is 0. The text lookup still returns
  // something whose first unit can be read, a terminating 0, so it yields an empty text and not a
  // null pointer.
  EXPECT_EQ(resizer::EngineErrorCatalogueIndex(0x70001), 0u);
  EXPECT_EQ(resizer::EngineErrorText(0x70001)[0], 0);
}

}  // namespace
