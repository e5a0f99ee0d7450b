// The engine's table of codes and catalogue texts, and the raising helpers shared by the engine.
#include "engine/engine_errors.h"

#include "foundation/common/catalogue.h"

namespace resizer {
namespace {

constexpr unsigned kSiteFile = 0x30100001;  // throw sites of this file

struct CodeText {
  int code;
  unsigned catalogue_index;
};

// NOTE: the one place where an engine code meets its text.
constexpr CodeText kEngineTexts[] = {
    {kNotEnoughMemoryCode, 290},        // "Not enough memory"
    {kReadErrorCode, 291},              // "Read error"
    {kWriteErrorCode, 300},             // "Write error"
    {kInvalidFileSystemCode, 286},      // "Invalid format"
    {kInvalidPartitionSizeCode, 287},   // "Invalid partition size"
    {kFormatImpossibleCode, 281},       // "Format impossible"
    {kResizeImpossibleCode, 292},       // "Resize impossible"
    {kUnableToSetVolumeLabelCode, 294}, // "Unable to set volume label"
    {kUnsupportedFSVersionCode, 298},   // "Unsupported file system version"
    {kCorruptFATCode, 267},             // "FAT corrupted"
    {kCorruptDirectoryCode, 266},       // "Directory corrupted"
    {kInvalidFileSizeCode, 285},        // "Invalid file size"
    {kUnsupportedFileSystemCode, 297},  // "Unsupported file system"
    {kCorruptGroupDescriptorCode, 269}, // "The group descriptor is corrupted."
    {kCorruptInodeCode, 272},           // "I-node corrupted"
    {kInconsistentLinkCountCode, 282},  // "Inconsistent link count"
    {kInvalidBlockListCode, 283},       // "Invalid block list"
    {kCorruptBlockBitmapCode, 265},     // "Block bitmap corrupted"
    {kCorruptInodeBitmapCode, 273},     // "I-node bitmap corrupted"
    {kCorruptMFTBitmapCode, 274},       // "MFT bitmap corrupted"
    {kCorruptFileRecordCode, 268},      // "File record corrupted"
    {kInvalidFileReferenceCode, 284},   // "Invalid file reference"
    {kCorruptAttributeListCode, 264},   // "Attribute list corrupted"
    {kCorruptRunListCode, 276},         // "Run list corrupted"
    {kCorruptNodeCode, 275},            // "Node corrupted"
    {kUnfinishedTransactionsCode, 295}, // "Journal contains unfinished transactions"
    {kUnsupportedImageVersionCode, 299},// "The backup archive was created by newer version ..."
    {kSnapshotErrorCode, 293},          // "Unable to create volume snapshot"
    {kCanceledCode, 263},               // "Operation canceled by user"
    {kBadBlocksCode, 262},              // "Partition with bad blocks cannot be resized"
    {kMergeImpossibleCode, 289},        // "Merge impossible"
    {kCorruptIndexCode, 271},           // "Index corrupted"
    {kLimitOf32BitCode, 288},           // "File System is too large for 32-bit version."
};

const unsigned short kNoText[1] = {0};

Common::Error WithCause(unsigned site_low, unsigned site_high, int code, const Common::Error& cause) {
  Common::Error error(site_low, site_high, code, EngineErrorText(code));
  error.SetInner(cause);
  return error;
}

}  // namespace

unsigned EngineErrorCatalogueIndex(int code) {
  for (const CodeText& entry : kEngineTexts) {
    if (entry.code == code) return entry.catalogue_index;
  }
  return 0;
}

const unsigned short* EngineErrorText(int code) {
  unsigned index = EngineErrorCatalogueIndex(code);
  if (index == 0) return kNoText;
  const unsigned short* text = Common::CatalogueText(index);
  return text != nullptr ? text : kNoText;
}

Common::Utf16String PlacedErrorText(int code, const std::string& where) {
  Common::Utf16String text(EngineErrorText(code));
  if (!text.empty()) text += static_cast<unsigned short>(' ');
  text += static_cast<unsigned short>('(');
  for (unsigned char c : where) text += static_cast<unsigned short>(c);  // places are ASCII
  text += static_cast<unsigned short>(')');
  return text;
}

void ThrowInternalError(unsigned site_low, unsigned site_high, const char* text) {
  throw Common::Error(site_low, site_high, kInternalError, text);
}

void ThrowNotEnoughMemory() { throw NotEnoughMemory(1, kSiteFile); }

// A transfer refused because the run was cancelled is the cancellation, not an I/O error.
Common::Error MakeReadError(unsigned site_low, unsigned site_high, const Common::Error& cause) {
  if (cause.GetCode() == kCanceledCode) return cause;
  return WithCause(site_low, site_high, kReadErrorCode, cause);
}

Common::Error MakeWriteError(unsigned site_low, unsigned site_high, const Common::Error& cause) {
  if (cause.GetCode() == kCanceledCode) return cause;
  return WithCause(site_low, site_high, kWriteErrorCode, cause);
}

}  // namespace resizer
