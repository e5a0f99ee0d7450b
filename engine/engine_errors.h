// The engine's error classes: one small Common::Error subclass per kind of failure, each with a fixed code and catalogue text.
#pragma once

#include <orvik/error.h>

#include <cstdint>
#include <string>

namespace resizer {

// Codes of the engine. 0x70001 is a broken calling contract inside the engine
// (a plain Common::Error with an 8-bit English text "Internal error: ..."); the
// others belong to the classes below. 0x70003/0x70004 (read and write errors)
// and 0x70010 (unsupported file system) have no class of their own.
enum EngineErrorCode : int {
  kInternalError = 0x70001,
  kNotEnoughMemoryCode = 0x70002,
  kReadErrorCode = 0x70003,
  kWriteErrorCode = 0x70004,
  kInvalidFileSystemCode = 0x70005,
  kInvalidPartitionSizeCode = 0x70006,
  kFormatImpossibleCode = 0x70007,
  kResizeImpossibleCode = 0x70008,
  kUnableToSetVolumeLabelCode = 0x70009,
  kUnsupportedFSVersionCode = 0x7000A,
  kCorruptFATCode = 0x7000B,
  kCorruptDirectoryCode = 0x7000E,
  kInvalidFileSizeCode = 0x7000F,
  kUnsupportedFileSystemCode = 0x70010,
  kCorruptGroupDescriptorCode = 0x70011,
  kCorruptInodeCode = 0x70012,
  kInconsistentLinkCountCode = 0x70013,
  kInvalidBlockListCode = 0x70014,
  kCorruptBlockBitmapCode = 0x70016,
  kCorruptInodeBitmapCode = 0x70017,
  kCorruptMFTBitmapCode = 0x70018,
  kCorruptFileRecordCode = 0x70019,
  kInvalidFileReferenceCode = 0x7001A,
  kCorruptAttributeListCode = 0x7001B,
  kCorruptRunListCode = 0x7001C,
  kCorruptNodeCode = 0x7001D,
  kUnfinishedTransactionsCode = 0x7001E,
  kUnsupportedImageVersionCode = 0x7001F,
  kSnapshotErrorCode = 0x70021,
  kCanceledCode = 0x70022,
  kBadBlocksCode = 0x70023,
  kMergeImpossibleCode = 0x70024,
  kCorruptIndexCode = 0x70025,
  kLimitOf32BitCode = 0x70026,
};

// Catalogue index of the text that goes with an engine code (0x70002 to
// 0x70026, including 0x70003, 0x70004 and 0x70010), or 0 for a code without one.
unsigned EngineErrorCatalogueIndex(int code);

// The catalogue text of an engine code (never null; empty for a code without
// a text or before the catalogue is loaded). Raisers of ErrorInSuperblock pass
// EngineErrorText(code) as its text.
const unsigned short* EngineErrorText(int code);

// Raises the internal error 0x70001 with an 8-bit text that begins "Internal error: ".
[[noreturn]] void ThrowInternalError(unsigned site_low, unsigned site_high, const char* text);

// Raises NotEnoughMemory with its own site id. Also the engine's allocation-failure handler.
[[noreturn]] void ThrowNotEnoughMemory();

// The read-error (0x70003, "Read error") and write-error (0x70004, "Write error")
// values, carrying the sector device's error as their inner cause. They are
// raised as plain Common::Error: `throw resizer::MakeReadError(lo, hi, disk_error);`
Common::Error MakeReadError(unsigned site_low, unsigned site_high, const Common::Error& cause);
Common::Error MakeWriteError(unsigned site_low, unsigned site_high, const Common::Error& cause);

// Base of the classes below: the code given and its catalogue text (UTF-16).
class EngineError : public Common::Error {
 protected:
  EngineError(unsigned site_low, unsigned site_high, int code)
      : Common::Error(site_low, site_high, code, EngineErrorText(code)) {}
};

// One class per engine failure; each constructor takes the throw site's id
// (low half, high half). Classes that share a code derive from the class that
// owns it, so a handler for the base catches them too.
#define RESIZER_ENGINE_ERROR(Name, Base, Code)                                   \
  class Name : public Base {                                                     \
   public:                                                                       \
    Name(unsigned site_low, unsigned site_high) : Base(site_low, site_high, Code) {} \
                                                                                 \
   protected:                                                                    \
    Name(unsigned site_low, unsigned site_high, int code) : Base(site_low, site_high, code) {} \
  }

RESIZER_ENGINE_ERROR(NotEnoughMemory, EngineError, kNotEnoughMemoryCode);
RESIZER_ENGINE_ERROR(InvalidFileSystem, EngineError, kInvalidFileSystemCode);
RESIZER_ENGINE_ERROR(InvalidPartitionSize, EngineError, kInvalidPartitionSizeCode);
RESIZER_ENGINE_ERROR(FormatImpossible, EngineError, kFormatImpossibleCode);
RESIZER_ENGINE_ERROR(ResizeImpossible, EngineError, kResizeImpossibleCode);
RESIZER_ENGINE_ERROR(ResizeRequired, ResizeImpossible, kResizeImpossibleCode);
// The NTFS processor makes this its member NTFSProcessor::FullCopyingRequired.
RESIZER_ENGINE_ERROR(FullCopyingRequired, ResizeImpossible, kResizeImpossibleCode);
RESIZER_ENGINE_ERROR(UnableToSetVolumeLabel, EngineError, kUnableToSetVolumeLabelCode);
RESIZER_ENGINE_ERROR(UnsupportedFSVersion, EngineError, kUnsupportedFSVersionCode);
RESIZER_ENGINE_ERROR(CorruptFAT, EngineError, kCorruptFATCode);
RESIZER_ENGINE_ERROR(CorruptDirectory, EngineError, kCorruptDirectoryCode);
RESIZER_ENGINE_ERROR(InvalidFileSize, EngineError, kInvalidFileSizeCode);
RESIZER_ENGINE_ERROR(CorruptGroupDescriptor, EngineError, kCorruptGroupDescriptorCode);
RESIZER_ENGINE_ERROR(CorruptInode, EngineError, kCorruptInodeCode);
RESIZER_ENGINE_ERROR(InconsistentLinkCount, EngineError, kInconsistentLinkCountCode);
RESIZER_ENGINE_ERROR(InvalidBlockList, EngineError, kInvalidBlockListCode);
RESIZER_ENGINE_ERROR(CorruptBlockBitmap, EngineError, kCorruptBlockBitmapCode);
RESIZER_ENGINE_ERROR(CorruptInodeBitmap, EngineError, kCorruptInodeBitmapCode);
RESIZER_ENGINE_ERROR(CorruptMFTBitmap, EngineError, kCorruptMFTBitmapCode);
RESIZER_ENGINE_ERROR(CorruptFileRecord, EngineError, kCorruptFileRecordCode);
// The NTFS processor makes this its member NTFSProcessor::NoFileRecordMagic.
RESIZER_ENGINE_ERROR(NoFileRecordMagic, CorruptFileRecord, kCorruptFileRecordCode);
RESIZER_ENGINE_ERROR(InvalidFileReference, EngineError, kInvalidFileReferenceCode);
RESIZER_ENGINE_ERROR(CorruptAttributeList, EngineError, kCorruptAttributeListCode);
RESIZER_ENGINE_ERROR(CorruptRunList, EngineError, kCorruptRunListCode);
RESIZER_ENGINE_ERROR(CorruptNode, EngineError, kCorruptNodeCode);
RESIZER_ENGINE_ERROR(UnfinishedTransactions, EngineError, kUnfinishedTransactionsCode);
RESIZER_ENGINE_ERROR(UnsupportedImageVersion, EngineError, kUnsupportedImageVersionCode);
RESIZER_ENGINE_ERROR(Canceled, EngineError, kCanceledCode);
RESIZER_ENGINE_ERROR(BadBlocks, EngineError, kBadBlocksCode);
RESIZER_ENGINE_ERROR(MergeImpossible, EngineError, kMergeImpossibleCode);
RESIZER_ENGINE_ERROR(CorruptIndex, EngineError, kCorruptIndexCode);
RESIZER_ENGINE_ERROR(LimitOf32Bit, EngineError, kLimitOf32BitCode);

#undef RESIZER_ENGINE_ERROR

// The catalogue text of `code` followed by " (" `where` ")": the text of an
// error that names the place of the damage ("inode 12", "FILE record 37").
Common::Utf16String PlacedErrorText(int code, const std::string& where);

// Throws the engine error class E (site id as its constructor takes it) with
// the place of the damage appended to its catalogue text; E keeps its class,
// code and site, so handlers of E or its base catch it as before.
template <class E>
[[noreturn]] void ThrowAt(unsigned site_low, unsigned site_high, const std::string& where) {
  E error(site_low, site_high);
  const Common::Utf16String text = PlacedErrorText(error.GetCode(), where);
  static_cast<Common::Error&>(error) = Common::Error(site_low, site_high, error.GetCode(), text.c_str());
  throw error;
}

// A failed snapshot request of the disk (0x70021, "Unable to create volume
// snapshot"), with the disk's error as inner cause when one is given.
class SnapshotError : public EngineError {
 public:
  SnapshotError(unsigned site_low, unsigned site_high) : EngineError(site_low, site_high, kSnapshotErrorCode) {}
  SnapshotError(unsigned site_low, unsigned site_high, const Common::Error& cause)
      : EngineError(site_low, site_high, kSnapshotErrorCode) {
    SetInner(cause);
  }
};

// A superblock the processor cannot accept. The raiser gives code and text:
// 0x70006 "Invalid partition size", 0x7000A "Unsupported file system version",
// 0x70010 "Unsupported file system", 0x70026 "File System is too large ..."
// (EngineErrorText(code) gives them). The extra word is the raising
// processor's type id: 0 when raised, filled in by the operation driver.
class ErrorInSuperblock : public Common::Error {
 public:
  ErrorInSuperblock(unsigned site_low, unsigned site_high, int code, const unsigned short* text)
      : Common::Error(site_low, site_high, code, text) {}

  uint32_t GetFSType() const { return fs_type_; }
  void SetFSType(uint32_t type_id) { fs_type_ = type_id; }

 private:
  uint32_t fs_type_ = 0;
};

}  // namespace resizer
