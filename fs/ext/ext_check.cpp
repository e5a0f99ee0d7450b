// The Ext consistency check: its visitors (block bookkeeping, attribute references, statistics, directory records and link counting, symbolic-link targets) writing the check's tally, and ExtCheck running them.
#include "fs/ext/ext_check.h"

#include "fs/ext/ext2_inode_walk.h"
#include "fs/ext/ext2_processor.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"

#include <algorithm>
#include <string>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x4010000B;

constexpr uint32_t kTypeFifo = 0x1000, kTypeChar = 0x2000, kTypeDir = 0x4000, kTypeBlock = 0x6000,
                   kTypeFile = 0x8000, kTypeLink = 0xA000, kTypeSocket = 0xC000;
constexpr uint32_t kRootIndex = 1, kResizeIndex = 6;
constexpr uint32_t kConditionBadLink = ext::CheckTally::kConditionBadLink;
constexpr uint8_t kMixedEntryTypes = ext::CheckTally::kMixedEntryTypes;
constexpr uint32_t kDirEntryHeader = ext::DirEntryView::kHeaderSize;
constexpr uint32_t kFlagEncrypt = 0x800, kFlagImagic = 0x2000;

// The largest size a file can have: what the twelve direct, the single,
// double and triple indirect blocks map, or 2^32 blocks for an extent tree.
uint64_t LargestFileSize(uint32_t block_size, bool extents) {
  if (extents) return (uint64_t{1} << 32) * block_size - 1;
  const uint64_t b = block_size / 4;
  return (12 + b + b * b + b * b * b) * block_size;
}

bool Contains(const std::vector<uint32_t>& sorted, uint32_t v) { return std::binary_search(sorted.begin(), sorted.end(), v); }

// The file type a directory entry gives an inode of `mode` (0: none fits).
uint8_t EntryTypeOf(uint32_t mode) {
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
  return static_cast<uint8_t>((types[index / 2] >> (4 * (index % 2))) & 0xF);
}

void SetStoredEntryType(std::vector<uint8_t>& types, uint32_t index, uint8_t value) {
  const unsigned shift = 4 * (index % 2);
  types[index / 2] = static_cast<uint8_t>((types[index / 2] & ~(0xFu << shift)) | (value << shift));
}

std::string EntryTypeMismatch(uint32_t number, uint32_t was, uint32_t should) {
  return "directory entry of inode " + std::to_string(number) + " has file type " + std::to_string(was) +
         ", its mode gives " + std::to_string(should);
}

}  // namespace

// Block bookkeeping (a block claimed twice is InvalidBlockList), the
// attribute block, the statistics and the size checks.
class ExtCheck::FastCheckVisitor : public ExtInodeVisitor {
 public:
  FastCheckVisitor(ExtCheck& check, ext::InodeIndex i, const uint8_t* inode);
  bool TakesInodeBytes() const override { return false; }
  void ProcessBlock(uint32_t block, bool mapping) override;
  // A regular file's extent (not an orphan's): ProcessBlock's bookkeeping for
  // the whole run in range operations; the checks below add nothing for such blocks.
  void ProcessRun(uint32_t first, uint32_t count) override;
  void StartInode() override;
  void FinishInode() override;
  void NoteOddity(const char* what) override;

 protected:
  bool Used(uint32_t block) const { return check_.used_a_.Test(block) || check_.used_b_.Test(block); }
  // "inode N", the place findings and errors of this inode name.
  std::string Where() const;
  // Records a finding of this inode (code: the error class it belongs to).
  void Find(uint32_t code, const std::string& what, bool readable = true);

  ExtCheck& check_;
  ext::CheckTally& tally_;
  uint32_t covered_blocks_ = 0;
  // One past the last file block that is mapped and written (not an
  // unwritten extent), and the data blocks of a directory seen so far.
  uint32_t written_end_ = 0;
  uint32_t directory_blocks_ = 0;
};

// Plus every directory block's records and the link counting.
class ExtCheck::DirectoryCheckVisitor : public FastCheckVisitor {
 public:
  using FastCheckVisitor::FastCheckVisitor;
  void ProcessBlock(uint32_t block, bool mapping) override;
  void StartInode() override;

 private:
  // The names met in this directory, for duplicates.
  ext::DirectoryNameSet names_;
  // One directory block, read by ProcessBlock.
  AlignedBuffer buffer_;
};

// Plus the targets of slow symbolic links.
class ExtCheck::FullCheckVisitor : public DirectoryCheckVisitor {
 public:
  using DirectoryCheckVisitor::DirectoryCheckVisitor;
  void ProcessBlock(uint32_t block, bool mapping) override;
};

ExtCheck::FastCheckVisitor::FastCheckVisitor(ExtCheck& check, ext::InodeIndex i, const uint8_t* inode)
    : ExtInodeVisitor(check.volume_.walker(), i,
                     check.inodes_in_use_.Test(i.value) ? 1u : (Contains(check.orphans_to_delete_, i.value) ? 2u : 0u),
                     inode),
      check_(check),
      tally_(check.tally_) {}

void ExtCheck::FastCheckVisitor::ProcessBlock(uint32_t block, bool mapping) {
  ExtCheck& c = check_;
  ext::CheckTally& t = tally_;
  // NOTE: the metadata map is in A, so a block map pointing at a bitmap,
  // an inode table or itself is a block claimed twice.
  if (Used(block)) ThrowAt<InvalidBlockList>(1, kSiteFile, Where() + ", block " + std::to_string(block) + " claimed twice");
  t.minimal_block_count = std::max(t.minimal_block_count, block);
  if (mode_ == 2) t.orphan_blocks.Set(block);
  if (mapping) {
    c.used_b_.Set(block);
    return;
  }
  c.used_a_.Set(block);
  if (FileType() == kTypeDir) {
    c.used_b_.Set(block);
    ++directory_blocks_;
  }
  covered_blocks_ = position_ + 1;
  if (!extent_uninitialized_) written_end_ = position_ + 1;
}

void ExtCheck::FastCheckVisitor::ProcessRun(uint32_t first, uint32_t count) {
  if (FileType() != kTypeFile || mode_ == 2 || count == 0) {
    ExtInodeVisitor::ProcessRun(first, count);
    return;
  }
  ExtCheck& c = check_;
  ext::CheckTally& t = tally_;
  const uint32_t end = first + count;  // the walk keeps runs inside the volume
  if (c.used_a_.CountSet(first, end) != 0 || c.used_b_.CountSet(first, end) != 0)
    ThrowAt<InvalidBlockList>(1, kSiteFile, Where() + ", a block of " + std::to_string(first) + "-" + std::to_string(end - 1) + " claimed twice");
  t.minimal_block_count = std::max(t.minimal_block_count, end - 1);
  c.used_a_.MarkRange(first, end, true);
  covered_blocks_ = position_ + count;
  if (!extent_uninitialized_) written_end_ = position_ + count;
}

void ExtCheck::FastCheckVisitor::StartInode() {
  ExtCheck& c = check_;
  ext::CheckTally& t = tally_;
  if (index_.value / 2 < t.entry_types.size())
    t.entry_types[index_.value / 2] |= static_cast<uint8_t>(EntryTypeOf(View().mode()) << (4 * (index_.value % 2)));
  const uint32_t acl = walker_.GetInodeFileAcl(inode_);
  if (acl != 0 && acl < c.block_count_) {
    if (t.attribute_refs.Contains(acl)) {
      if (mode_ != 2 && t.orphan_blocks.Test(acl)) t.orphan_blocks.Set(acl, false);
    } else {
      if (Used(acl)) ThrowAt<InvalidBlockList>(2, kSiteFile, Where() + ", attribute block " + std::to_string(acl) + " claimed twice");
      ++t.used_data_blocks;
      c.used_a_.Set(acl);
      t.minimal_block_count = std::max(t.minimal_block_count, acl);
      if (mode_ == 2) t.orphan_blocks.Set(acl);
    }
    if (t.attribute_refs.size() == 0) t.attribute_refs.Reset(c.block_count_);
    t.attribute_refs.Adjust(acl, 1);
  }
  if ((c.feature_word_ & ext::kFeat64Bit) == 0 && ext::Le16(inode_ + 118) != 0)
    Find(kCorruptInodeCode, "attribute block number above 32 bits on a volume without 64-bit blocks");
  if (mode_ != 1) return;
  const ext::InodeView v = View();
  // Neither feature is kept by this library, so a volume it reads has no
  // inode that may carry these flags.
  if ((v.flags() & kFlagImagic) != 0) Find(kCorruptInodeCode, "imagic flag on a volume without imagic inodes");
  if ((v.flags() & kFlagEncrypt) != 0) Find(kCorruptInodeCode, "encrypt flag on a volume without encryption");
  switch (FileType()) {
    case kTypeDir:
      ++t.directory_count;
      if (index_.value / c.inodes_per_group_ < t.group_directories.size()) ++t.group_directories[index_.value / c.inodes_per_group_];
      break;
    case kTypeFifo:
    case kTypeChar:
    case kTypeBlock:
    case kTypeSocket: break;
    case kTypeFile:
      if (index_.value >= c.first_inode_) ++t.file_count;
      break;
    case kTypeLink: {
      const uint32_t size = ext::Le32(inode_ + 4);
      const bool fast = walker_.GetInodeBlockCount(inode_) <= (acl != 0 ? 1u : 0u);
      // NOTE: the condition bit keeps the first bad link's verdict; each bad
      // link is also a finding of its own, as a checker names each.
      if (size == 0 || v.size() != size || (fast && (size >= ext::kBlockAreaSize || !ext::IsProperLinkTarget(v.block_area(), size, ext::kBlockAreaSize))) ||
          (!fast && (size >= c.block_size_ || v.block(0) == 0))) {
        t.condition_flags |= kConditionBadLink;
        Find(0, "symbolic link whose size does not match its target");
      }
      if (fast && (v.flags() & ext::kInodeFlagExtents) != 0) Find(kCorruptInodeCode, "fast symbolic link with the extents flag");
      break;
    }
    default: break;
  }
}

std::string ExtCheck::FastCheckVisitor::Where() const {
  return "inode " + std::to_string(index_.number().value);
}

void ExtCheck::FastCheckVisitor::Find(uint32_t code, const std::string& what, bool readable) {
  tally_.findings.Add(code, Where(), what, readable, 0);
}

void ExtCheck::FastCheckVisitor::NoteOddity(const char* what) { Find(kCorruptInodeCode, what); }

void ExtCheck::FastCheckVisitor::FinishInode() {
  ExtCheck& c = check_;
  ext::CheckTally& t = tally_;
  const uint32_t i = index_.value;
  const bool acl = HasAcl();
  if (i == 0) {
    t.bad_blocks = data_blocks_;
  } else if (i != kResizeIndex) {
    t.used_data_blocks += acl ? total_blocks_ - 1 : total_blocks_;
    const uint32_t extra = walker_.ExtraIndexBlocks(total_blocks_ - (acl ? 1 : 0) - data_blocks_, data_blocks_, inode_);
    if (extra != 0) t.extra_index_blocks = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{t.extra_index_blocks} + extra, ext::kMax32));
  }
  const uint32_t type = FileType();
  const bool journal = c.journal_inode_ && c.journal_inode_->value == i;
  if (type != kTypeDir && type != kTypeFile) return;
  if (i < c.first_inode_ && i != kRootIndex && !journal) return;
  const uint64_t size = View().size();
  const uint64_t by_size = size == 0 ? 0 : (size - 1) / c.block_size_ + 1;
  if (type == kTypeDir) {
    if (by_size != covered_blocks_)
      ThrowAt<InvalidFileSize>(3, kSiteFile, Where() + ", directory size " + std::to_string(size) + " for " +
                                                 std::to_string(covered_blocks_) + " blocks");
    if (directory_blocks_ < covered_blocks_) Find(kInvalidFileSizeCode, "directory with a hole");
    return;
  }
  // The last written block must lie below the size's end (an unwritten
  // extent past it is preallocation).
  if (written_end_ != 0 && size < uint64_t{written_end_ - 1} * c.block_size_)
    Find(kInvalidFileSizeCode, journal ? "journal size below its mapped blocks" : "i_size below the mapped blocks");
  else if (size > LargestFileSize(c.block_size_, (View().flags() & ext::kInodeFlagExtents) != 0))
    Find(kInvalidFileSizeCode, "i_size " + std::to_string(size) + " above the largest file size");
  if (journal) {
    t.journal = ext::CheckTally::JournalSize{static_cast<uint32_t>(by_size), total_blocks_};
  } else {
    t.file_bytes += size;
  }
}

void ExtCheck::DirectoryCheckVisitor::StartInode() {
  FastCheckVisitor::StartInode();
  if (mode_ != 1) return;
  const int32_t d = FileType() == kTypeDir ? 2 : 1;
  tally_.link_balance.Adjust(index_.value, d - static_cast<int32_t>(View().links_count()));
}

void ExtCheck::DirectoryCheckVisitor::ProcessBlock(uint32_t block, bool mapping) {
  FastCheckVisitor::ProcessBlock(block, mapping);
  if (mapping || FileType() != kTypeDir) return;
  ExtCheck& c = check_;
  ext::CheckTally& t = tally_;
  const uint32_t bs = c.block_size_;
  if (buffer_.Size() != bs) buffer_ = AlignedBuffer(bs, c.alignment_);
  uint8_t* data = buffer_.Get();
  access_.ReadBlocks(block, 1, data);
  int state = position_ != 0 ? 2 : 0;
  uint32_t offset = 0, remaining = bs;
  bool modified = false;
  // The place an error names, built only when one is raised.
  const auto at = [&] { return Where() + ", directory block " + std::to_string(block) + " offset " + std::to_string(offset); };
  while (remaining != 0) {
    if (remaining < kDirEntryHeader) ThrowAt<CorruptDirectory>(4, kSiteFile, at());
    ext::MutableDirEntryView e(data + offset);
    const uint32_t number = e.inode(), length = e.record_length(), name_length = e.name_length();
    if (length < name_length + kDirEntryHeader || length > remaining || length % 4 != 0 || number > c.inodes_count_)
      ThrowAt<CorruptDirectory>(5, kSiteFile, at());
    if (number != 0) {
      if (name_length == 0) ThrowAt<CorruptDirectory>(6, kSiteFile, at());
      if (!c.filter_set_ && !c.inodes_in_use_.Test(number - 1) && !Contains(c.orphans_to_delete_, number - 1))
        ThrowAt<CorruptDirectory>(7, kSiteFile, at());
    }
    const uint8_t* name = e.name();
    for (uint32_t k = 0; k < name_length; ++k)
      if (name[k] == '/' || name[k] == 0) ThrowAt<CorruptDirectory>(8, kSiteFile, at());
    bool dot = false;
    if (state == 0) {
      if (name_length != 1 || name[0] != '.' || number != index_.number().value) ThrowAt<CorruptDirectory>(9, kSiteFile, at());
      dot = true;
      state = 1;
    } else if (state == 1) {
      if (name_length != 2 || name[0] != '.' || name[1] != '.' || number == 0) ThrowAt<CorruptDirectory>(10, kSiteFile, at());
      state = 2;
    } else if (mode_ != 1 && number != 0) {
      ThrowAt<CorruptDirectory>(11, kSiteFile, at());
    } else if (number != 0) {
      const bool dots = name[0] == '.' && (name_length == 1 || (name_length == 2 && name[1] == '.'));
      if (dots || !names_.Insert(name, name_length)) {
        const std::string entry(reinterpret_cast<const char*>(name), name_length);
        if (dots)
          Find(kCorruptDirectoryCode, "duplicate '" + entry + "' entry at directory block " + std::to_string(block));
        else
          Find(kCorruptDirectoryCode, "duplicate entry '" + entry + "' at directory block " + std::to_string(block));
      }
    }
    if (number != 0 && mode_ == 1 && !t.entry_types.empty()) {
      const uint32_t target = number - 1, type = e.file_type();
      if (type > kMaxEntryType) {
        Find(kCorruptDirectoryCode, "directory entry of inode " + std::to_string(number) + " has file type " +
                                        std::to_string(type) + ", which names no file type");
      } else if (target > index_.value) {
        const uint8_t before = StoredEntryType(t.pending_entry_types, target);
        const uint8_t now = before == 0 || before == type + 1 ? type + 1 : kMixedEntryTypes;
        SetStoredEntryType(t.pending_entry_types, target, now);
      } else if (StoredEntryType(t.entry_types, target) != type) {
        Find(kCorruptDirectoryCode, EntryTypeMismatch(number, type, StoredEntryType(t.entry_types, target)));
      }
    }
    if (number != 0 && mode_ == 1 && !dot) {
      if (c.filter_set_ && !c.inodes_in_use_.Test(number - 1)) {
        e.set_inode(0);
        modified = true;
      } else {
        t.link_balance.Adjust(number - 1, 1);
      }
    }
    offset += length;
    remaining -= length;
  }
  if (modified && c.fix_directories_) c.volume_.selection().WriteDirectoryFix(block, data);
}

// ---- ExtCheck ----

ExtCheck::ExtCheck(Ext2fsProcessor& volume, ext::CheckTally& tally, Bitmap& used_a, Bitmap& used_b,
                   bool fix_directories)
    : volume_(volume),
      tally_(tally),
      used_a_(used_a),
      used_b_(used_b),
      fix_directories_(fix_directories),
      inodes_in_use_(volume.allocation().inodes()),
      orphans_to_delete_(volume.checker().orphans().to_delete()),
      block_size_(volume.volume().geometry().block_size),
      block_count_(volume.block_count()),
      inodes_count_(volume.volume().geometry().inodes_count),
      inodes_per_group_(volume.volume().geometry().inodes_per_group),
      first_inode_(volume.volume().geometry().first_inode.value),
      feature_word_(volume.volume().geometry().feature_word),
      alignment_(volume.sector_size() != 0 ? volume.sector_size() : 512),
      filter_set_(volume.selection().filter_set()),
      journal_inode_(volume.volume().geometry().journal_inode) {}

void ExtCheck::Visit(ext::InodeIndex index, const uint8_t* inode) {
  FullCheckVisitor check(*this, index, inode);
  check.Process();
}

// The finding names the inode (its entries lie in directories read earlier).
void ExtCheck::Finish() {
  ext::CheckTally& t = tally_;
  const uint32_t count = static_cast<uint32_t>(std::min<size_t>(t.pending_entry_types.size() * 2, inodes_count_));
  for (uint32_t target = 0; target < count; ++target) {
    const uint8_t claimed = StoredEntryType(t.pending_entry_types, target);
    if (claimed == 0) continue;
    const uint8_t should = StoredEntryType(t.entry_types, target);
    if (claimed != kMixedEntryTypes && claimed - 1u == should) continue;
    const std::string where = "inode " + std::to_string(target + 1);
    if (claimed == kMixedEntryTypes)
      t.findings.Add(kCorruptDirectoryCode, where,
                     "directory entries of inode " + std::to_string(target + 1) +
                         " give different file types, its mode gives " + std::to_string(should),
                     true, 0);
    else
      t.findings.Add(kCorruptDirectoryCode, where, EntryTypeMismatch(target + 1, claimed - 1u, should), true, 0);
  }
  t.pending_entry_types.clear();
  t.pending_entry_types.shrink_to_fit();
  t.entry_types.clear();
}

// ---- CheckTally ----

void ext::CheckTally::Start(uint32_t block_count, uint32_t inodes_count, bool attributes) {
  minimal_block_count = 0;
  used_data_blocks = 0;
  directory_count = 0;
  file_count = 0;
  file_bytes = 0;
  extra_index_blocks = 0;
  condition_flags = 0;
  bad_blocks.reset();
  journal.reset();
  link_balance.Reset(inodes_count);
  attribute_refs.Clear();
  if (attributes) attribute_refs.Reset(block_count);
  orphan_blocks.Reset(block_count);
  findings.Clear();
}

void ext::CheckTally::StartFullCheck(uint32_t groups, uint32_t inodes_count, bool with_entry_types) {
  group_directories.assign(groups, 0);
  entry_types.assign(with_entry_types ? (size_t{inodes_count} + 1) / 2 : 0, 0);
  pending_entry_types.assign(entry_types.size(), 0);
}

void ExtCheck::FullCheckVisitor::ProcessBlock(uint32_t block, bool mapping) {
  DirectoryCheckVisitor::ProcessBlock(block, mapping);
  ExtCheck& c = check_;
  ext::CheckTally& t = tally_;
  if (mapping || FileType() != kTypeLink) return;
  if (position_ == 0) {
    AlignedBuffer buffer(c.block_size_, c.alignment_);
    access_.ReadBlocks(block, 1, buffer.Get());
    if (ext::IsProperLinkTarget(buffer.Get(), ext::Le32(inode_ + 4), c.block_size_)) return;
  }
  if ((t.condition_flags & kConditionBadLink) == 0 || position_ == 0)
    Find(0, position_ == 0 ? "symbolic link whose size does not match its target" : "symbolic link of more than one block");
  t.condition_flags |= kConditionBadLink;
}

}  // namespace resizer
