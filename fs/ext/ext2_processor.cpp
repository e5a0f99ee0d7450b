// The Ext2 processor object: construction, adopting the superblock copy's counts, the partition record and block reads
// through the journal overlay.
#include "fs/ext/ext2_processor.h"

#include "fs/ext/ext2_file_info.h"

#include "engine/engine_errors.h"
#include "fs/ext/ext2_remap.h"
#include "engine/volume_label.h"

#include <algorithm>
#include <cstring>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x40100002;

}  // namespace

// The volume loads its descriptor table through the block access, which reads through the journal overlay.
Ext2fsProcessor::Ext2fsProcessor() { volume_.set_block_reader(block_access_); }
Ext2fsProcessor::~Ext2fsProcessor() = default;

// ---- superblock copy ----

void Ext2fsProcessor::AdoptSuperblockCopy() {
  const ext::SuperblockView sb = volume_.superblock();
  volume_.mutable_geometry().feature_word = ext::CondensedFeatureWord(sb.features());
  volume_.mutable_geometry().free_inodes = sb.free_inodes_count();
  free_blocks_ = volume_.GetFreeBlocksCount();
  LabelFromUtf8(label_, sb.volume_name(), 16);
  std::memcpy(volume_id_, sb.uuid(), sizeof(volume_id_));
  allocation_.CountUsedDataBlocks(volume_, block_count_);
}

// ---- partition record ----

// NOTE: a step that restarts the figures clears the findings and the extra
// index blocks, which a filtered rewrite keeps adding to.
void Ext2fsProcessor::AdoptCheck(const ExtCheckResult& r) {
  if (r.restart) {
    findings_.Clear();
    plan_.extra_index_blocks = 0;
  }
  if (r.used_data_blocks) allocation_.set_used_data_blocks(*r.used_data_blocks);
  plan_.extra_index_blocks = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{plan_.extra_index_blocks} + r.extra_index_blocks, ext::kMax32));
  if (r.counts) {
    file_count_ = r.counts->files;
    directory_count_ = r.counts->directories;
    file_bytes_ = r.counts->file_bytes;
  }
  if (r.bad_blocks) bad_blocks_ = *r.bad_blocks;
  if (r.journal) {
    journal_.set_length(r.journal->length);
    journal_.set_block_total(r.journal->total);
  }
  if (r.free_blocks) free_blocks_ = *r.free_blocks;
  if (r.minimal_size) minimal_size_ = *r.minimal_size;
  flags_ |= r.flags;
  for (const CheckFinding& f : r.findings.all()) findings_.Add(f);
}

void Ext2fsProcessor::GetPartitionInformation(PartitionInformation& record) {
  FSProcessor::GetPartitionInformation(record);
  // A superblock read, a layout computed or a record set: the ext part is known.
  if (!volume_.has_superblock() && volume_.geometry().groups == 0) return;
  ExtPartitionArea& e = record.ext;
  e.feature_word = volume_.geometry().feature_word;
  e.inode_size = volume_.geometry().inode_size;
  e.inode_count = volume_.geometry().inodes_count;
  e.bytes_per_inode =
      volume_.geometry().table_blocks_per_group != 0
          ? static_cast<uint32_t>(uint64_t{volume_.geometry().blocks_per_group} * volume_.geometry().inode_size /
                                  volume_.geometry().table_blocks_per_group)
          : 0;
  e.free_inode_count = volume_.geometry().free_inodes;
  e.journal_data_blocks = journal_.length();
  e.used_data_blocks = allocation_.used_data_blocks();
  e.journal_total_blocks = journal_.block_total();
  e.first_free_sector = uint64_t{plan_.alloc_cursor} * sectors_per_block_;
  e.large_file = (volume_.geometry().feature_word & ext::kFeatLargeFile) != 0 ? 1 : 0;
  e.group_count = volume_.geometry().groups;
  e.inodes_per_group = volume_.geometry().inodes_per_group;
  e.blocks_per_group = volume_.geometry().blocks_per_group;
  e.first_data_block = volume_.geometry().first_data_block;
  e.descriptor_blocks = volume_.geometry().descriptor_blocks;
  e.journal_inode = volume_.geometry().journal_inode ? volume_.geometry().journal_inode->number().value : 0;
}

// ---- block reads ----

void Ext2fsProcessor::ReadBlocks(uint32_t first, uint32_t count, void* buffer) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const uint32_t spb = sectors_per_block_;
  while (count != 0) {
    uint32_t mapped = 0;
    uint8_t flag = 0;
    const uint32_t r = journal_.overlay().Find(first, mapped, flag);
    if (r == RemapTable::kNone || uint64_t{first} + count <= r) {
      ReadSectors(uint64_t{first} * spb, count * spb, out);
      return;
    }
    if (first < r) {
      const uint32_t n = r - first;
      ReadSectors(uint64_t{first} * spb, n * spb, out);
      out += size_t{n} * volume_.geometry().block_size;
      first = r;
      count -= n;
    }
    ReadSectors(uint64_t{mapped} * spb, spb, out);
    if (flag != 0) ext::RestoreEscapedMagic(out);
    out += volume_.geometry().block_size;
    ++first;
    --count;
  }
}

}  // namespace resizer
