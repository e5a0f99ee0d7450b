// The Ext3 remapping disk: reads through the journal overlay, and the commit that writes the replay home, empties the journal and clears the recovery flag.
#include "fs/ext/ext3_remap_disk.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "engine/new_handler_guard.h"
#include "fs/ext/ext_structures.h"

namespace resizer {

namespace {

// Commits a journal replay in a fixed order: home blocks first, then the journal superblock, then
// the volume's recovery flag. Each step starts only when the one before it succeeded, so a failure
// part way leaves the flag set. Errors come back as a Common::Error result, including those thrown
// inside the second step.
constexpr unsigned kSiteFile = 0x40100005;

}  // namespace

Ext3BlockRemapDisk::Ext3BlockRemapDisk(Fdisk::SimpleDisk* underlying, uint64_t start, uint32_t sectors_per_block,
                                       RemapTable& table, std::optional<uint32_t> journal_superblock_block,
                                       uint32_t next_transaction_id)
    : BlockRemapDisk(underlying, start, sectors_per_block, table),
      journal_superblock_block_(journal_superblock_block),
      next_transaction_id_(next_transaction_id) {}

// JBD stores a block that begins with the journal magic with those bytes zeroed, so the home copy
// needs them put back.
void Ext3BlockRemapDisk::Unescape(uint8_t* block) { ext::RestoreEscapedMagic(block); }

Common::Error Ext3BlockRemapDisk::Replay() {
  {
    NewHandlerGuard guard;
    Common::Error result = BlockRemapDisk::Replay();
    // Returning here keeps the journal and the flag as they were, so the replay can be run again.
    if (result.GetCode() != 0) return result;
  }
  try {
    NewHandlerGuard guard;
    const uint32_t sector_size = GetSectorSize();
    if (journal_superblock_block_) {
      AlignedBuffer sector(sector_size, sector_size);
      // Volume blocks become sectors: block 1000 with 8 sectors per block is sector 8000.
      const uint64_t at = uint64_t{*journal_superblock_block_} * sectors_per_block_;
      Transfer(Fdisk::DiskOp::Read, at, 1, sector.Get());
      ext::MutableJournalSuperblockView js(sector.Get());
      const uint32_t type = js.header().block_type();
      if (js.header().magic() != ext::kJournalMagic ||
          (type != ext::kJournalSuperblockV1 && type != ext::kJournalSuperblockV2))
        return Common::Error(1, kSiteFile, kInternalError, "Internal error: journal superblock got corrupted");
      // A start of 0 means an empty log in JBD; the continued sequence keeps stale records from
      // passing as new transactions.
      js.set_start(0);
      js.set_sequence(next_transaction_id_);
      Transfer(Fdisk::DiskOp::Write, at, 1, sector.Get());
    }
    // Sectors covering the first 2048 bytes: 4 of 512 bytes, or 1 of 4096.
    const uint32_t n = 2047 / sector_size + 1;
    AlignedBuffer head(size_t{n} * sector_size, sector_size);
    Transfer(Fdisk::DiskOp::Read, 0, n, head.Get());
    ext::MutableSuperblockView sb(head.Get() + ext::kSuperblockOffset);
    if (sb.magic() != ext::kExtMagic)
      return Common::Error(2, kSiteFile, kInternalError, "Internal error: superblock got corrupted");
    sb.set_feature_incompat(sb.feature_incompat() & ~ext::kIncompatRecover);
    Transfer(Fdisk::DiskOp::Write, 0, n, head.Get());
  } catch (const Common::Error& e) {
    return e;
  }
  return Common::Error();
}

}  // namespace resizer
