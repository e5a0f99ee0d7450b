// The Ext3 processor's feature rules, and the Ext3 remapping disk that presents and commits the journal replay.
#include "fs/ext/ext3_processor.h"

#include "engine/engine_errors.h"
#include "engine/new_handler_guard.h"

#include <cstring>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x40100005;

// ---------------------------------------------------------------------------
// Ext3BlockRemapDisk
//
// The volume with the committed journal copies in place of their home
// blocks. Replay writes those copies home (escaped copies with the journal
// magic restored), then marks the journal empty with its sequence continued
// and clears the superblock's recovery flag. Used by one thread.
// ---------------------------------------------------------------------------
class Ext3BlockRemapDisk final : public BlockRemapDisk {
 public:
  Ext3BlockRemapDisk(Fdisk::SimpleDisk* underlying, uint64_t start, uint32_t sectors_per_block, RemapTable& table,
                     uint32_t journal_superblock_block, uint32_t next_transaction_id)
      : BlockRemapDisk(underlying, start, sectors_per_block, table),
        journal_superblock_block_(journal_superblock_block),
        next_transaction_id_(next_transaction_id) {}

  void Unescape(uint8_t* block) override { ext::PutBe32(block, ext::kJournalMagic); }

  Common::Error Replay() override {
    {
      NewHandlerGuard guard;
      Common::Error result = BlockRemapDisk::Replay();
      if (result.GetCode() != 0) return result;
    }
    try {
      NewHandlerGuard guard;
      const uint32_t sector_size = GetSectorSize();
      if (journal_superblock_block_ != 0) {
        AlignedBuffer sector(sector_size, sector_size);
        const uint64_t at = uint64_t{journal_superblock_block_} * sectors_per_block_;
        Transfer(Fdisk::DiskOp::Read, at, 1, sector.Get());
        const uint32_t type = ext::Be32(sector.Get() + 4);
        if (ext::Be32(sector.Get()) != ext::kJournalMagic ||
            (type != ext::kJournalSuperblockV1 && type != ext::kJournalSuperblockV2))
          return Common::Error(1, kSiteFile, kInternalError, "Internal error: journal superblock got corrupted");
        ext::PutBe32(sector.Get() + ext::JournalSuperblockView::kStartOffset, 0);
        ext::PutBe32(sector.Get() + ext::JournalSuperblockView::kSequenceOffset, next_transaction_id_);
        Transfer(Fdisk::DiskOp::Write, at, 1, sector.Get());
      }
      const uint32_t n = 2047 / sector_size + 1;
      AlignedBuffer head(size_t{n} * sector_size, sector_size);
      Transfer(Fdisk::DiskOp::Read, 0, n, head.Get());
      ext::SuperblockView sb(head.Get() + ext::kSuperblockOffset);
      if (sb.magic() != ext::kExtMagic)
        return Common::Error(2, kSiteFile, kInternalError, "Internal error: superblock got corrupted");
      sb.set_feature_incompat(sb.feature_incompat() & ~ext::kIncompatRecover);
      Transfer(Fdisk::DiskOp::Write, 0, n, head.Get());
    } catch (const Common::Error& e) {
      return e;
    }
    return Common::Error();
  }

 private:
  uint32_t journal_superblock_block_;
  uint32_t next_transaction_id_;
};

}  // namespace

bool Ext3fsProcessor::HasUnsupportedFeatures() const {
  const ext::SuperblockView sb = Sb();
  return (sb.feature_compat() & ~0x3Du) != 0 || (sb.feature_incompat() & ~0x16u) != 0 ||
         sb.feature_ro_compat() >= 4;
}

void Ext3fsProcessor::CheckFeatures() const {
  if (HasUnsupportedFeatures() || !Ext2fsProcessor::HasUnsupportedFeatures()) throw InvalidFileSystem(3, kSiteFile);
}

std::unique_ptr<Fdisk::SimpleDisk> Ext2fsProcessor::CreateRemapDisk() {
  if (!journal_replayed_) {
    ReadGroupDescriptors();
    RecoverJournal();
  }
  // The disk takes a copy of the overlay: the processor keeps its own.
  RemapTable copy(journal_overlay_);
  return std::make_unique<Ext3BlockRemapDisk>(disk_, start_, sectors_per_block_, copy, journal_superblock_block_,
                                              next_transaction_id_);
}

}  // namespace resizer
