// The consistency-check visitors of the Ext2 processor: block bookkeeping, attribute references, statistics, directory records and link counting, symbolic-link targets.
#include "fs/ext/ext2_inode_walk.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"

#include <algorithm>
#include <string>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x4010000B;

// The values of a mode's top four bits, to be compared after masking with 0xF000.
constexpr uint32_t kTypeFifo = 0x1000, kTypeChar = 0x2000, kTypeDir = 0x4000, kTypeBlock = 0x6000,
                   kTypeFile = 0x8000, kTypeLink = 0xA000, kTypeSocket = 0xC000;
// Indices count from zero, one below the inode number: the root is inode 2 and the resize inode is
// inode 7.
constexpr uint32_t kRootIndex = 1, kResizeIndex = 6;
constexpr uint32_t kConditionBadLink = 0x10;
constexpr uint32_t kDirEntryHeader = ext::DirEntryView::kHeaderSize;
constexpr uint32_t kFlagEncrypt = 0x800, kFlagImagic = 0x2000;

// The largest size a file can have: what the twelve direct, the single,
// double and triple indirect blocks map, or 2^32 blocks for an extent tree.
uint64_t LargestFileSize(uint32_t block_size, bool extents) {
  if (extents) return (uint64_t{1} << 32) * block_size - 1;
  const uint64_t b = block_size / 4;
  // With 1024-byte blocks b is 256, giving 16843020 blocks or 17247252480 bytes. The 64-bit b
  // keeps the cube from overflowing.
  return (12 + b + b * b + b * b * b) * block_size;
}

// The vector must be in ascending order, or the binary search can miss a value it holds.
bool Contains(const std::vector<uint32_t>& sorted, uint32_t v) { return std::binary_search(sorted.begin(), sorted.end(), v); }

// The file type a directory entry gives an inode of `mode` (0: none fits).
uint8_t EntryTypeOf(uint32_t mode) {
  // Permission bits are masked off first: mode 0x81A4 becomes 0x8000 and gives 1.
  switch (mode & 0xF000u) {
    case kTypeFile: return 1;
    case kTypeDir: return 2;
    case kTypeChar: return 3;
    case kTypeBlock: return 4;
    case kTypeFifo: return 5;
    case kTypeSocket: return 6;
    case kTypeLink: return 7;
    default: return 0;
  }
}

// The highest directory-entry file type (a symbolic link).
constexpr uint32_t kMaxEntryType = 7;

uint8_t StoredEntryType(const std::vector<uint8_t>& types, uint32_t index) {
  // Each byte holds two 4-bit types, the even index in the low half: index 5 is the high half of
  // byte 2.
  return static_cast<uint8_t>((types[index / 2] >> (4 * (index % 2))) & 0xF);
}

void SetStoredEntryType(std::vector<uint8_t>& types, uint32_t index, uint8_t value) {
  const unsigned shift = 4 * (index % 2);
  // Clears the old half-byte and keeps its neighbour. A value above 15 would spill over, so
  // callers must stay within four bits.
  types[index / 2] = static_cast<uint8_t>((types[index / 2] & ~(0xFu << shift)) | (value << shift));
}

std::string EntryTypeMismatch(uint32_t number, uint32_t was, uint32_t should) {
  return "directory entry of inode " + std::to_string(number) + " has file type " + std::to_string(was) +
         ", its mode gives " + std::to_string(should);
}

}  // namespace

// Sets the mode the checks branch on: 1 for an inode in use in the bitmap, 2 for an orphan to be
// deleted, 0 for neither. The bitmap is asked first, so it wins when both hold.
Ext2fsProcessor::FastCheckInodeProcessor::FastCheckInodeProcessor(Ext2fsProcessor& p, ext::InodeIndex i,
                                                                  const uint8_t* inode)
    : InodeProcessor(p, i,
                     p.inode_bitmap_.Test(i.value) ? 1u : (Contains(p.orphans_to_delete_, i.value) ? 2u : 0u),
                     inode) {}

void Ext2fsProcessor::FastCheckInodeProcessor::ProcessBlock(uint32_t block, bool mapping) {
  Ext2fsProcessor& p = processor_;
  // NOTE: the metadata map is in A, so a block map pointing at a bitmap,
  // an inode table or itself is a block claimed twice.
  if (p.Used(block)) ThrowAt<InvalidBlockList>(1, kSiteFile, Where() + ", block " + std::to_string(block) + " claimed twice");
  // Holds the highest block number claimed so far, so it only rises.
  p.minimal_block_count_ = std::max(p.minimal_block_count_, block);
  // Orphans' blocks are claimed like any others, so that clashes show, and are also kept apart
  // here.
  if (mode_ == 2) p.orphan_blocks_.Set(block);
  // Mapping blocks have no place in the file's own range, so they leave the covered and written
  // ends alone.
  if (mapping) {
    p.MarkBlockUsed(block);
    return;
  }
  p.block_bitmap_a_.Set(block);
  if (FileType() == kTypeDir) {
    // Directory blocks are set in both maps, unlike file data, which is set in A only.
    p.block_bitmap_b_.Set(block);
    ++directory_blocks_;
  }
  // An end position, not a count: directory blocks at positions 0 and 3 give 4 here but only 2 in
  // directory_blocks_, which is how FinishInode() notices a hole.
  covered_blocks_ = position_ + 1;
  if (!extent_uninitialized_) written_end_ = position_ + 1;
}

void Ext2fsProcessor::FastCheckInodeProcessor::ProcessRun(uint32_t first, uint32_t count) {
  // The bulk path sets neither map B nor the orphan map, so directories and orphans must not take
  // it. An empty run is kept out as well, since end - 1 below needs at least one block.
  if (FileType() != kTypeFile || mode_ == 2 || count == 0) {
    InodeBlocksProcessor::ProcessRun(first, count);
    return;
  }
  Ext2fsProcessor& p = processor_;
  const uint32_t end = first + count;  // the walk keeps runs inside the volume
  // Both maps are searched before the range is marked; afterwards the run would clash with itself.
  if (p.block_bitmap_a_.CountSet(first, end) != 0 || p.block_bitmap_b_.CountSet(first, end) != 0)
    ThrowAt<InvalidBlockList>(1, kSiteFile, Where() + ", a block of " + std::to_string(first) + "-" + std::to_string(end - 1) + " claimed twice");
  p.minimal_block_count_ = std::max(p.minimal_block_count_, end - 1);
  p.block_bitmap_a_.MarkRange(first, end, true);
  covered_blocks_ = position_ + count;
  if (!extent_uninitialized_) written_end_ = position_ + count;
}

void Ext2fsProcessor::FastCheckInodeProcessor::StartInode() {
  Ext2fsProcessor& p = processor_;
  // The type is ORed in, which relies on this inode's half-byte still being zero.
  if (index_.value / 2 < p.entry_types_.size())
    p.entry_types_[index_.value / 2] |= static_cast<uint8_t>(EntryTypeOf(View().mode()) << (4 * (index_.value % 2)));
  const uint32_t acl = p.GetInodeFileAcl(inode_);
  if (acl != 0 && acl < p.block_count_) {
    // Several inodes may share one attribute block. The first claims and counts it, later ones
    // only raise its reference count: three sharers add 1 to used_data_blocks_ and 3 references.
    if (p.attribute_refs_.Contains(acl)) {
      // The block was first met through an orphan, but an inode that stays uses it too, so it no
      // longer counts as an orphan's block.
      if (mode_ != 2 && p.orphan_blocks_.Test(acl)) p.orphan_blocks_.Set(acl, false);
    } else {
      if (p.Used(acl)) ThrowAt<InvalidBlockList>(2, kSiteFile, Where() + ", attribute block " + std::to_string(acl) + " claimed twice");
      ++p.used_data_blocks_;
      p.block_bitmap_a_.Set(acl);
      p.minimal_block_count_ = std::max(p.minimal_block_count_, acl);
      if (mode_ == 2) p.orphan_blocks_.Set(acl);
    }
    if (p.attribute_refs_.size() == 0) p.attribute_refs_.Reset(p.block_count_);
    p.attribute_refs_.Adjust(acl, 1);
  }
  // Bytes 118 and 119 are the upper half of the attribute block number, which must be zero without
  // the 64-bit feature.
  if ((p.feature_word_ & ext::kFeat64Bit) == 0 && ext::Le16(inode_ + 118) != 0)
    Find(kCorruptInodeCode, "attribute block number above 32 bits on a volume without 64-bit blocks");
  // The attribute bookkeeping above also covers orphans; the findings and counts below are for
  // inodes in use.
  if (mode_ != 1) return;
  const ext::InodeView v = View();
  // Neither feature is kept by this library, so a volume it reads has no
  // inode that may carry these flags.
  if ((v.flags() & kFlagImagic) != 0) Find(kCorruptInodeCode, "imagic flag on a volume without imagic inodes");
  if ((v.flags() & kFlagEncrypt) != 0) Find(kCorruptInodeCode, "encrypt flag on a volume without encryption");
  switch (FileType()) {
    case kTypeDir:
      ++p.directory_count_;
      // The index divided by inodes per group is the group: with 2048 per group, index 5000 falls
      // in group 2.
      if (index_.value / p.inodes_per_group_ < p.group_directories_.size()) ++p.group_directories_[index_.value / p.inodes_per_group_];
      break;
    case kTypeFifo:
    case kTypeChar:
    case kTypeBlock:
    case kTypeSocket: break;
    case kTypeFile:
      // Reserved inodes are left out of the file count.
      if (index_.value >= p.first_inode_.value) ++p.file_count_;
      break;
    case kTypeLink: {
      // The low 32 bits of the size; comparing them with the whole size below catches a link whose
      // upper half is not zero.
      const uint32_t size = ext::Le32(inode_ + 4);
      // A link with no block besides its attribute block keeps the target in the inode itself. A
      // count of 1 is therefore fast with an attribute block and slow without one.
      const bool fast = p.GetInodeBlockCount(inode_) <= (acl != 0 ? 1u : 0u);
      // NOTE: the condition bit keeps the first bad link's verdict; each bad
      // link is also a finding of its own, as a checker names each.
      if (size == 0 || v.size() != size || (fast && (size >= ext::kBlockAreaSize || !ext::IsProperLinkTarget(v.block_area(), size, ext::kBlockAreaSize))) ||
          (!fast && (size >= p.block_size_ || v.block(0) == 0))) {
        p.condition_flags_ |= kConditionBadLink;
        Find(0, "symbolic link whose size does not match its target");
      }
      if (fast && (v.flags() & ext::kInodeFlagExtents) != 0) Find(kCorruptInodeCode, "fast symbolic link with the extents flag");
      break;
    }
    default: break;
  }
}

std::string Ext2fsProcessor::FastCheckInodeProcessor::Where() const {
  return "inode " + std::to_string(index_.number().value);
}

void Ext2fsProcessor::FastCheckInodeProcessor::Find(uint32_t code, const std::string& what, bool readable) {
  processor_.findings_.Add(code, Where(), what, readable, 0);
}

void Ext2fsProcessor::FastCheckInodeProcessor::NoteOddity(const char* what) { Find(kCorruptInodeCode, what); }

void Ext2fsProcessor::FastCheckInodeProcessor::FinishInode() {
  Ext2fsProcessor& p = processor_;
  const uint32_t i = index_.value;
  const bool acl = HasAcl();
  // Inode 1 lists the bad blocks; its blocks are recorded apart and not added to the used data
  // blocks. The resize inode's blocks are added to neither.
  if (i == 0) {
    p.bad_blocks_ = data_blocks_;
  } else if (i != kResizeIndex) {
    // StartInode() has already counted the attribute block, once for all its sharers, so it is
    // taken off here: a total of 10 adds 9.
    p.used_data_blocks_ += acl ? total_blocks_ - 1 : total_blocks_;
    // What remains after the attribute and data blocks are the mapping blocks: 10 in total, 1
    // attribute and 8 data leave 1.
    p.CountExtraIndexBlocks(total_blocks_ - (acl ? 1 : 0) - data_blocks_, data_blocks_, inode_);
  }
  const uint32_t type = FileType();
  const bool journal = p.journal_inode_ && p.journal_inode_->value == i;
  if (type != kTypeDir && type != kTypeFile) return;
  // Of the inodes below first_inode_, only the root and the journal have their sizes checked.
  if (i < p.first_inode_.value && i != kRootIndex && !journal) return;
  const uint64_t size = View().size();
  // Rounds up: 1025 bytes in 1024-byte blocks make 2. Zero is handled apart because size - 1 would
  // wrap.
  const uint64_t by_size = size == 0 ? 0 : (size - 1) / p.block_size_ + 1;
  if (type == kTypeDir) {
    // A directory's size must match its covered blocks exactly, and a mismatch ends the check; a
    // hole inside a matching size is only a finding.
    if (by_size != covered_blocks_)
      ThrowAt<InvalidFileSize>(3, kSiteFile, Where() + ", directory size " + std::to_string(size) + " for " +
                                                 std::to_string(covered_blocks_) + " blocks");
    if (directory_blocks_ < covered_blocks_) Find(kInvalidFileSizeCode, "directory with a hole");
    return;
  }
  // The last written block must lie below the size's end (an unwritten
  // extent past it is preallocation).
  if (written_end_ != 0 && size < uint64_t{written_end_ - 1} * p.block_size_)
    Find(kInvalidFileSizeCode, journal ? "journal size below its mapped blocks" : "i_size below the mapped blocks");
  else if (size > LargestFileSize(p.block_size_, (View().flags() & ext::kInodeFlagExtents) != 0))
    Find(kInvalidFileSizeCode, "i_size " + std::to_string(size) + " above the largest file size");
  // The journal's length and blocks are kept separately, and its size stays out of file_bytes_.
  if (journal) {
    p.journal_length_ = static_cast<uint32_t>(by_size);
    p.journal_block_total_ = total_blocks_;
  } else {
    p.file_bytes_ += size;
  }
}

void Ext2fsProcessor::DirectoryCheckInodeProcessor::StartInode() {
  FastCheckInodeProcessor::StartInode();
  if (mode_ != 1) return;
  // Sets the balance so that a correct inode ends at 1. A file with two names starts at 1 - 2 = -1
  // and its entries add 2. A directory with three subdirectories has 5 links and starts at -3; its
  // name in the parent adds 1 and the children's '..' entries add 3. Its own '.' is not added.
  const int32_t d = FileType() == kTypeDir ? 2 : 1;
  processor_.link_balance_.Adjust(index_.value, d - static_cast<int32_t>(View().links_count()));
}

void Ext2fsProcessor::DirectoryCheckInodeProcessor::ProcessBlock(uint32_t block, bool mapping) {
  // The base runs first, so a block claimed twice throws before it is read.
  FastCheckInodeProcessor::ProcessBlock(block, mapping);
  if (mapping || FileType() != kTypeDir) return;
  Ext2fsProcessor& p = processor_;
  const uint32_t bs = p.block_size_;
  if (buffer_.Size() != bs) buffer_ = AlignedBuffer(bs, p.sector_size_ != 0 ? p.sector_size_ : 512);
  uint8_t* data = buffer_.Get();
  p.ReadBlocks(block, 1, data);
  // State 0 expects '.', state 1 expects '..', and state 2 takes any entry. Only file block 0
  // starts at 0, as later blocks have no dot entries.
  int state = position_ != 0 ? 2 : 0;
  uint32_t offset = 0, remaining = bs;
  bool modified = false;
  // The place an error names, built only when one is raised.
  const auto at = [&] { return Where() + ", directory block " + std::to_string(block) + " offset " + std::to_string(offset); };
  while (remaining != 0) {
    if (remaining < kDirEntryHeader) ThrowAt<CorruptDirectory>(4, kSiteFile, at());
    ext::MutableDirEntryView e(data + offset);
    const uint32_t number = e.inode(), length = e.record_length(), name_length = e.name_length();
    // A record must hold its header and name, end inside the block and be a multiple of 4 long.
    // That also makes each round advance, and the limit on the number keeps number - 1 a valid
    // index.
    if (length < name_length + kDirEntryHeader || length > remaining || length % 4 != 0 || number > p.inodes_count_)
      ThrowAt<CorruptDirectory>(5, kSiteFile, at());
    if (number != 0) {
      if (name_length == 0) ThrowAt<CorruptDirectory>(6, kSiteFile, at());
      // An entry must name an inode in use or a listed orphan. With a filter set this is not an
      // error, because the entry is cleared further down.
      if (!p.filter_set_ && !p.inode_bitmap_.Test(number - 1) && !Contains(p.orphans_to_delete_, number - 1))
        ThrowAt<CorruptDirectory>(7, kSiteFile, at());
    }
    const uint8_t* name = e.name();
    for (uint32_t k = 0; k < name_length; ++k)
      if (name[k] == '/' || name[k] == 0) ThrowAt<CorruptDirectory>(8, kSiteFile, at());
    bool dot = false;
    if (state == 0) {
      // The first entry must name the directory itself.
      if (name_length != 1 || name[0] != '.' || number != index_.number().value) ThrowAt<CorruptDirectory>(9, kSiteFile, at());
      dot = true;
      state = 1;
    } else if (state == 1) {
      if (name_length != 2 || name[0] != '.' || name[1] != '.' || number == 0) ThrowAt<CorruptDirectory>(10, kSiteFile, at());
      state = 2;
    } else if (mode_ != 1 && number != 0) {
      // A directory not in use, such as an orphan to be deleted, may hold nothing beyond its two
      // dot entries.
      ThrowAt<CorruptDirectory>(11, kSiteFile, at());
    } else if (number != 0) {
      const bool dots = name[0] == '.' && (name_length == 1 || (name_length == 2 && name[1] == '.'));
      // Dot names are tested before the insert, so a second '.' or '..' is reported even though
      // the first was never put in names_.
      if (dots || !names_.Insert(name, name_length)) {
        const std::string entry(reinterpret_cast<const char*>(name), name_length);
        if (dots)
          Find(kCorruptDirectoryCode, "duplicate '" + entry + "' entry at directory block " + std::to_string(block));
        else
          Find(kCorruptDirectoryCode, "duplicate entry '" + entry + "' at directory block " + std::to_string(block));
      }
    }
    // With an empty type table no entry types are compared.
    if (number != 0 && mode_ == 1 && !p.entry_types_.empty()) {
      const uint32_t target = number - 1, type = e.file_type();
      if (type > kMaxEntryType) {
        Find(kCorruptDirectoryCode, "directory entry of inode " + std::to_string(number) + " has file type " +
                                        std::to_string(type) + ", which names no file type");
      } else if (target > index_.value) {
        // The target's own mode has not been seen yet, so the claim is parked as type + 1, leaving
        // 0 for no claim. Two entries of type 1 store 2 both times; one of type 2 after them would
        // need 3, so the mark becomes mixed.
        const uint8_t before = StoredEntryType(p.pending_entry_types_, target);
        const uint8_t now = before == 0 || before == type + 1 ? type + 1 : kMixedEntryTypes;
        SetStoredEntryType(p.pending_entry_types_, target, now);
      } else if (StoredEntryType(p.entry_types_, target) != type) {
        Find(kCorruptDirectoryCode, EntryTypeMismatch(number, type, StoredEntryType(p.entry_types_, target)));
      }
    }
    if (number != 0 && mode_ == 1 && !dot) {
      if (p.filter_set_ && !p.inode_bitmap_.Test(number - 1)) {
        // Inode 0 marks the entry unused. Its record length stays, so the chain through the block
        // holds, and the entry adds nothing to the link balance.
        e.set_inode(0);
        modified = true;
      } else {
        p.link_balance_.Adjust(number - 1, 1);
      }
    }
    offset += length;
    remaining -= length;
  }
  // Written once, after the whole block has passed; an error thrown in the loop leaves the block
  // on disk as it was.
  if (modified) WriteDirectoryBlock(index_, block, data);
}

// The entries that named an inode before the walk reached it, against its
// mode; the finding names the inode (its entries lie in directories read
// earlier).
void Ext2fsProcessor::CheckPendingEntryTypes() {
  // Two types share a byte, so five inodes take 3 bytes with 6 places; the minimum drops the spare
  // one.
  const uint32_t count = static_cast<uint32_t>(std::min<size_t>(pending_entry_types_.size() * 2, inodes_count_));
  for (uint32_t target = 0; target < count; ++target) {
    const uint8_t claimed = StoredEntryType(pending_entry_types_, target);
    if (claimed == 0) continue;
    const uint8_t should = StoredEntryType(entry_types_, target);
    // Takes off the 1 added when the claim was parked: a stored 3 means type 2, a directory.
    if (claimed != kMixedEntryTypes && claimed - 1u == should) continue;
    const std::string where = "inode " + std::to_string(target + 1);
    if (claimed == kMixedEntryTypes)
      findings_.Add(kCorruptDirectoryCode, where,
                    "directory entries of inode " + std::to_string(target + 1) +
                        " give different file types, its mode gives " + std::to_string(should),
                    true, 0);
    else
      findings_.Add(kCorruptDirectoryCode, where, EntryTypeMismatch(target + 1, claimed - 1u, should), true, 0);
  }
  // Must follow the loop, which reads both tables. The empty entry_types_ also turns off the type
  // comparison in later directory checks.
  pending_entry_types_.clear();
  pending_entry_types_.shrink_to_fit();
  entry_types_.clear();
}

void Ext2fsProcessor::FullCheckInodeProcessor::ProcessBlock(uint32_t block, bool mapping) {
  DirectoryCheckInodeProcessor::ProcessBlock(block, mapping);
  Ext2fsProcessor& p = processor_;
  // Fast links have no data block, so only targets stored in a block are examined here.
  if (mapping || FileType() != kTypeLink) return;
  if (position_ == 0) {
    AlignedBuffer buffer(p.block_size_, p.sector_size_ != 0 ? p.sector_size_ : 512);
    p.ReadBlocks(block, 1, buffer.Get());
    // Tests the target in the block against the size's low 32 bits; a proper one leaves without a
    // finding.
    if (ext::IsProperLinkTarget(buffer.Get(), ext::Le32(inode_ + 4), p.block_size_)) return;
  }
  // A bad first block is always reported, a further block only while the bit is clear. With a
  // proper first block and the bit clear, a three-block link is reported at its second block and
  // not at its third, so the test must come before the bit is set.
  if ((p.condition_flags_ & kConditionBadLink) == 0 || position_ == 0)
    Find(0, position_ == 0 ? "symbolic link whose size does not match its target" : "symbolic link of more than one block");
  p.condition_flags_ |= kConditionBadLink;
}

}  // namespace resizer
