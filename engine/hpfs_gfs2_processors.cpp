// The HPFS (type 11) and GFS2 (type 16) processors: recognition only, so that detection can name them.
#include "engine/simple_processors.h"

#include "engine/engine_errors.h"
#include "engine/fs_registry.h"
#include "foundation/common/byte_order.h"
#include "foundation/common/text_conversion.h"

#include <cstring>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x31000009;

using Common::Le16;
using Common::Le32;

[[noreturn]] void ThrowUnsupported(unsigned site) {
  throw ErrorInSuperblock(site, kSiteFile, kUnsupportedFileSystemCode, EngineErrorText(kUnsupportedFileSystemCode));
}

constexpr uint64_t kGfs2MagicOffset = 65536;
const uint8_t kGfs2Magic[4] = {0x01, 0x16, 0x19, 0x70};

}  // namespace

// ---- HPFS ----

void HPFSProcessor::ReadSuperblock() {
  if (sector_size_ != 512 || fs_size_ <= 17) throw InvalidFileSystem(1, kSiteFile);
  AlignedBuffer boot(512, 512);
  ReadSectors(0, 1, boot.Get());
  const uint8_t* b = boot.Get();
  if (Le16(b + 510) != 0xAA55 || std::memcmp(b + 54, "HPFS    ", 8) != 0) throw InvalidFileSystem(2, kSiteFile);
  uint64_t total = Le16(b + 19);
  if (total == 0) total = Le32(b + 32);
  if (total < 18) throw InvalidFileSystem(3, kSiteFile);
  std::memset(volume_id_, 0, sizeof(volume_id_));
  std::memcpy(volume_id_, b + 39, 4);
  // The 11 label bytes: NULs become spaces, trailing spaces go; the 8-bit text
  // is converted from the system's code page and kept only when that succeeds.
  char name[12] = {};
  for (int i = 0; i < 11; ++i) name[i] = b[43 + i] == 0 ? ' ' : static_cast<char>(b[43 + i]);
  int length = 11;
  while (length > 0 && name[length - 1] == ' ') --length;
  Common::Utf16String text;
  if (Common::TextToUnicode(text, name, static_cast<unsigned>(length))) {
    std::memset(label_, 0, sizeof(label_));
    for (size_t i = 0; i < text.size() && i + 1 < kLabelAreaUnits; ++i) label_[i] = text[i];
  }

  AlignedBuffer super(1024, 512);
  ReadSectors(16, 2, super.Get());
  const uint8_t* s = super.Get();
  if (Le32(s) != 0xF995E849 || Le32(s + 4) != 0xFA53E9C5 || Le32(s + 512) != 0xF9911849 ||
      Le32(s + 516) != 0xFA5229C5)
    throw InvalidFileSystem(4, kSiteFile);
  const uint32_t sectors = Le32(s + 16);
  const uint32_t band_first = Le32(s + 52);
  const uint32_t band_last = Le32(s + 56);
  if (sectors <= 17 || sectors > total || band_last < band_first || Le32(s + 48) != band_last - band_first + 1)
    throw InvalidFileSystem(5, kSiteFile);
  block_count_ = sectors;
  bad_blocks_ = Le32(s + 20);
  if (total > partition_size_)
    throw ErrorInSuperblock(6, kSiteFile, kInvalidPartitionSizeCode, EngineErrorText(kInvalidPartitionSizeCode));
  fs_size_ = total;
}

void HPFSProcessor::ReadControlStructures(uint32_t, const PartitionInformation*) { ThrowUnsupported(7); }
void HPFSProcessor::CalculateParameters(const VolumeParameters*, FSProcessor*) { throw FormatImpossible(8, kSiteFile); }
void HPFSProcessor::Resize(FSProcessor&) {
  ThrowInternalError(9, kSiteFile, "Internal error: HPFSProcessor::Resize is dummy");
}
void HPFSProcessor::Format() { ThrowInternalError(10, kSiteFile, "Internal error: HPFSProcessor::Format is dummy"); }
void HPFSProcessor::GetBitmap(Bitmap&) {
  ThrowInternalError(11, kSiteFile, "Internal error: HPFSProcessor::GetBitmap is dummy");
}

// ---- GFS2 ----

void GFS2Processor::ReadSuperblock() {
  if (sector_size_ == 0) throw InvalidFileSystem(12, kSiteFile);
  const uint64_t first = kGfs2MagicOffset / sector_size_;
  const uint64_t last = (kGfs2MagicOffset + 3) / sector_size_;
  const uint32_t count = static_cast<uint32_t>(last - first + 1);
  // A volume too small to hold the superblock is not GFS2 (and must not end
  // the detection with an out-of-bounds read).
  if (first + count > fs_size_) throw InvalidFileSystem(13, kSiteFile);
  AlignedBuffer buffer(size_t{count} * sector_size_, sector_size_);
  ReadSectors(first, count, buffer.Get());
  if (std::memcmp(buffer.Get() + kGfs2MagicOffset % sector_size_, kGfs2Magic, 4) != 0)
    throw InvalidFileSystem(14, kSiteFile);
}

void GFS2Processor::ReadControlStructures(uint32_t, const PartitionInformation*) { ThrowUnsupported(15); }
void GFS2Processor::CalculateParameters(const VolumeParameters*, FSProcessor*) { throw FormatImpossible(16, kSiteFile); }
void GFS2Processor::Resize(FSProcessor&) {
  ThrowInternalError(17, kSiteFile, "Internal error: GFS2Processor::Resize is dummy");
}
void GFS2Processor::Format() { ThrowInternalError(18, kSiteFile, "Internal error: GFS2Processor::Format is dummy"); }
void GFS2Processor::GetBitmap(Bitmap&) {
  ThrowInternalError(19, kSiteFile, "Internal error: GFS2Processor::GetBitmap is dummy");
}

namespace {
FSProcessor* MakeHPFS() { return new HPFSProcessor(); }
FSProcessor* MakeGFS2() { return new GFS2Processor(); }

const char* const kHpfsNames[] = {"hpfs"};
const char* const kGfs2Names[] = {"gfs2"};
const FSSignature kHpfsSignatures[] = {{"hpfs", 0x2000, "\x49\xE8\x95\xF9", 4}};
const FSSignature kGfs2Signatures[] = {{"gfs2", 0x10000, "\x01\x16\x19\x70", 4}};

// Only recognised; a raw copy of an HPFS volume corrects the hidden sectors
// of its boot sector and keeps its sector size.
FSCapabilities HpfsCapabilities() {
  FSCapabilities c = FamilyRecord("hpfs", "HPFS", "hpfs", kHpfsNames, kHpfsSignatures);
  c.boot_records_start = true;
  c.fixed_sector_size = true;
  return c;
}

}  // namespace

void RegisterHPFSProcessor() { FSTypeRegistry::Instance().Register(kFSHPFS, &MakeHPFS, HpfsCapabilities()); }
void RegisterGFS2Processor() {
  FSTypeRegistry::Instance().Register(kFSGFS2, &MakeGFS2,
                                      FamilyRecord("gfs2", "GFS2", "gfs2", kGfs2Names, kGfs2Signatures));
}

}  // namespace resizer
