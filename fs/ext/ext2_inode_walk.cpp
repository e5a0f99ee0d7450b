// The ext inode walk: the walker's block feeders and its ext2 scheme, the adapter from the block-map walkers, ExtInodeVisitor::Process, and the free-block visitors.
#include "fs/ext/ext2_inode_walk.h"

#include "engine/engine_errors.h"
#include "fs/ext/ext_extents.h"
#include "fs/ext/ext_volume.h"
#include "fs/ext/ext_indirect_blocks.h"

#include <cstring>
#include <string>
#include <vector>

namespace resizer {

namespace {

// Validates one ext inode at a time and feeds the blocks it maps to a visitor. Process checks
// index, bitmap mode, kind and fields, then has the walker read the extent or indirect map.
// FeederVisitor bounds each reported block by the volume and passes it to the visitor's feeders,
// which keep the logical position and the block totals. Process compares those totals with the
// inode's own count once the walk ends, so they must match before FinishInode runs. The free-block
// visitors reuse this path to release blocks, while MapInodeBlocks goes round it to build a plain
// block list without holes.
constexpr unsigned kSiteFile = 0x4010000A;

// These are compared with FileType(), which keeps only the top four bits of the mode: 0x81A4 &
// 0xF000 gives 0x8000, kTypeFile.
constexpr uint32_t kTypeFifo = 0x1000, kTypeChar = 0x2000, kTypeDir = 0x4000, kTypeBlock = 0x6000,
                   kTypeFile = 0x8000, kTypeLink = 0xA000, kTypeSocket = 0xC000;

// Index of the bad-blocks, root, boot-loader and resize inodes.
constexpr uint32_t kBadBlocksIndex = 0, kRootIndex = 1, kBootLoaderIndex = 4, kResizeIndex = 6, kJournalSlotIndex = 7;

// The adapter from the block-map walkers to the feeders: every block number
// is bounded by the volume before a visitor sees it.
class FeederVisitor : public ext::BlockMapVisitor {
 public:
  FeederVisitor(ext::InodeBlockVisitor& v, uint32_t blocks, bool extents)
      : v_(v), blocks_(blocks), extents_(extents) {}
  bool Data(uint64_t file_block, uint64_t start, uint32_t count, bool unwritten) override {
    if (count == 0) throw CorruptInode(1, kSiteFile);
    // Written as a subtraction so that the sum cannot wrap: with 1000 blocks, start 990 and count
    // 20, 20 > 10 refuses the run. The start test must come first, or the subtraction could
    // underflow.
    if (start >= blocks_ || count > blocks_ - start) throw InvalidBlockList(2, kSiteFile);
    if (!extents_) {
      // Without extents only the start is handed on, so an indirect map has to report its blocks
      // one call at a time.
      v_.AddDataBlock(static_cast<uint32_t>(start));
      return true;
    }
    // The feeders take 32-bit logical numbers; this test makes the cast of file_block below
    // lossless.
    if (file_block + count > ext::kMax32) throw CorruptInode(3, kSiteFile);
    v_.AddExtent(static_cast<uint32_t>(file_block), static_cast<uint32_t>(start), count, unwritten);
    return true;
  }
  bool Hole(uint64_t, uint64_t count) override {
    v_.SkipHole(count);
    return true;
  }
  void Mapping(uint64_t block, uint32_t level) override {
    if (block >= blocks_) throw InvalidBlockList(4, kSiteFile);
    v_.AddIndirectBlock(static_cast<uint32_t>(block), level);
  }
  void Oddity(const char* what) override { v_.NoteOddity(what); }

 private:
  ext::InodeBlockVisitor& v_;
  uint32_t blocks_;
  bool extents_;
};

// The map of exactly `count` blocks, no holes (the journal file's): every
// mapping block must lead to at least one of them, so the walk is bounded.
class ExactMapVisitor final : public ext::BlockMapVisitor {
 public:
  ExactMapVisitor(std::vector<uint32_t>& out, uint32_t count, uint32_t block_count)
      : out_(out), count_(count), block_count_(block_count), budget_(uint64_t{count} * ext::kExtentMaxDepth + 16) {
    // The vector's size doubles as the next expected file block, so it has to start empty.
    out_.clear();
    out_.reserve(count);
  }
  bool Data(uint64_t file_block, uint64_t start, uint32_t n, bool) override {
    // Runs must arrive in file order without gap or overlap: after 8 blocks, only a run that
    // starts at file block 8 is accepted.
    if (file_block != out_.size() || n == 0) throw CorruptInode(25, kSiteFile);
    if (start >= block_count_ || n > block_count_ - start) throw InvalidBlockList(26, kSiteFile);
    // A run reaching past the wanted count is cut: with count_ 10, 8 blocks held and n 5, two are
    // appended and the result is false, as the list is full.
    for (uint32_t k = 0; k < n && out_.size() < count_; ++k) out_.push_back(static_cast<uint32_t>(start + k));
    return out_.size() < count_;
  }
  bool Hole(uint64_t, uint64_t) override { throw CorruptInode(27, kSiteFile); }
  void Mapping(uint64_t, uint32_t) override {
    // Each mapping block spends one unit of the budget, so a map that keeps leading to further
    // mapping blocks ends in an error.
    if (budget_ == 0) throw CorruptInode(28, kSiteFile);
    --budget_;
  }
  bool complete() const { return out_.size() == count_; }

 private:
  std::vector<uint32_t>& out_;
  uint32_t count_, block_count_;
  uint64_t budget_;
};

}  // namespace

// ---- InodeBlockVisitor ----

void ext::InodeBlockVisitor::ProcessRun(uint32_t first, uint32_t count) {
  // position_ moves with each block so that ProcessBlock can read the block's logical place, then
  // goes back. The caller advances it: an extent at 5 with 3 blocks shows 5, 6, 7, returns to 5,
  // and AddExtent sets 8.
  const uint32_t saved = position_;
  for (uint32_t i = 0; i < count; ++i) {
    ProcessBlock(first + i, false);
    ++position_;
  }
  position_ = saved;
}

void ext::InodeBlockVisitor::AddExtent(uint32_t logical, uint32_t physical, uint32_t count, bool uninitialized) {
  // Extents must ascend without overlap, but may leave gaps: from position 8, logical 6 is
  // refused, while 12 leaves 8 to 11 unmapped.
  if (logical < position_) throw CorruptInode(5, kSiteFile);
  position_ = logical;
  extent_uninitialized_ = uninitialized;
  ProcessRun(physical, count);
  extent_uninitialized_ = false;
  // The sums here are formed in 64 bits, so they cannot wrap before Clamp sees them.
  position_ = Clamp(uint64_t{position_} + count);
  total_blocks_ = Clamp(uint64_t{total_blocks_} + count);
  data_blocks_ = Clamp(uint64_t{data_blocks_} + count);
}

// ---- the walker ----

ext::MappedVolume ExtInodeWalker::Mapped() {
  ext::MappedVolume v;
  v.block_size = volume_.volume().geometry().block_size;
  v.block_count = volume_.block_count();
  v.buffer_alignment = volume_.sector_size() != 0 ? volume_.sector_size() : 512;
  ExtBlockAccess& volume = volume_;
  // The callback holds a reference to the block access object, which must therefore outlive the
  // returned MappedVolume.
  v.read_block = [&volume](uint32_t block, uint8_t* bytes) { volume.ReadBlocks(block, 1, bytes); };
  return v;
}

void ExtInodeWalker::WalkInodeBlocks(ext::InodeBlockVisitor& visitor, const uint8_t* inode) {
  if (visitor.TakesInodeBytes()) {
    const uint32_t size = volume_.volume().geometry().inode_size;
    ext::InodeCopy copy(inode, size);
    // Cleared in the copy only, so the bytes given to BeginInode don't depend on when the inode
    // was last read; the walk below uses the caller's inode.
    std::memset(copy.data() + 8, 0, 4);  // access time
    visitor.BeginInode(copy.data(), size);
  }
  WalkInodeMap(visitor, inode);
}

void ExtInodeWalker::WalkInodeMap(ext::InodeBlockVisitor& visitor, const uint8_t* inode) {
  const ext::InodeView view(inode);
  const bool extents = MapsWithExtents(view);
  const uint32_t block_count = volume_.block_count();
  FeederVisitor feeder(visitor, block_count, extents);
  // The volume as the map walkers see it, made once for the geometry.
  if (!mapped_volume_.read_block || mapped_volume_.block_size != volume_.volume().geometry().block_size ||
      mapped_volume_.block_count != block_count ||
      mapped_volume_.buffer_alignment != (volume_.sector_size() != 0 ? volume_.sector_size() : 512))
    mapped_volume_ = Mapped();
  if (extents)
    ext::WalkExtents(view, mapped_volume_, feeder, block_count);
  else
    ext::WalkIndirectBlocks(view, mapped_volume_, feeder);
}

uint32_t ExtInodeWalker::GetInodeBlockCount(const uint8_t* inode) const {
  const ext::InodeView view(inode);
  const uint32_t shift = volume_.volume().geometry().block_shift;  // log2(block size / 512)
  const uint32_t features = volume_.volume().geometry().feature_word;
  // A huge file (ro_compat huge_file, inode flag) counts i_blocks in file-system blocks.
  if ((features & ext::kFeatHugeFile) != 0 && (view.flags() & ext::kInodeFlagHugeFile) != 0)
    return ext::Clamp32(view.blocks());
  // Without the huge_file feature only the low 32 bits count, and the value is in 512-byte
  // sectors. With 4096-byte blocks the shift is 3: 24 sectors give 3 blocks, while 20 leave a
  // remainder of 4 and are refused.
  const uint64_t sectors = (features & ext::kFeatHugeFile) != 0 ? view.blocks() : (view.blocks() & ext::kLow32Mask);
  if ((sectors & ((uint64_t{1} << shift) - 1)) != 0) throw CorruptInode(6, kSiteFile);
  const uint64_t blocks = sectors >> shift;
  return ext::Clamp32(blocks);
}

uint32_t ExtInodeWalker::GetInodeFileAcl(const uint8_t* inode) const {
  const uint64_t acl = ext::InodeView(inode).file_acl();
  // The upper part of the block number is valid only with the 64-bit feature; otherwise it is
  // masked off.
  const uint64_t value =
      (volume_.volume().geometry().feature_word & ext::kFeat64Bit) != 0 ? acl : (acl & ext::kLow32Mask);
  return ext::Clamp32(value);
}

void ExtInodeWalker::MapInodeBlocks(const uint8_t* inode, uint32_t count, std::vector<uint32_t>& out) {
  const ext::InodeView view(inode);
  const uint32_t block_count = volume_.block_count();
  ext::MappedVolume volume;
  volume.block_size = volume_.volume().geometry().block_size;
  volume.block_count = block_count;
  volume.buffer_alignment = volume_.sector_size();
  ExtBlockAccess& reader = volume_;
  volume.read_block = [&reader](uint32_t block, uint8_t* bytes) { reader.ReadBlocks(block, 1, bytes); };
  ExactMapVisitor visitor(out, count, block_count);
  // A count of zero needs no walk: the visitor has already emptied `out`, and zero of zero blocks
  // is complete.
  if (count != 0) {
    if (MapsWithExtents(view))
      ext::WalkExtents(view, volume, visitor, uint64_t{count} * ext::kExtentMaxDepth + 16);
    else
      ext::WalkIndirectBlocks(view, volume, visitor);
  }
  // A map that ends early is refused here; on this error `out` may hold a partial list.
  if (!visitor.complete()) throw CorruptInode(24, kSiteFile);
}

// ---- ExtInodeVisitor::Process ----

void ExtInodeVisitor::Process() {
  const ExtBlockAccess& p = access_;
  ExtInodeWalker& walker = walker_;
  const uint32_t i = index_.value;
  if (i >= p.volume().geometry().inodes_count)
    ThrowInternalError(7, kSiteFile, "Internal error: invalid number of inode to be processed");
  // The place an error names, built only when one is raised.
  const auto where = [this] { return "inode " + std::to_string(index_.number().value); };
  const ext::InodeView v = View();
  const uint32_t links = v.links_count();
  if (links > walker.MaxLinkCount()) ThrowAt<CorruptInode>(8, kSiteFile, where());
  const uint32_t r = p.volume().geometry().first_inode.value;
  // An unlinked inode outside the reserved range is skipped in mode 0, contradicts the bitmap in
  // mode 1, and goes on to the checks as an orphan in mode 2. Linked or reserved inodes must be
  // mode 1, so past this point the mode is 1 or 2.
  if (links == 0 && i >= r) {
    if (mode_ == 0) return;
    if (mode_ == 1) ThrowAt<CorruptInodeBitmap>(9, kSiteFile, where());
  } else if (mode_ != 1) {
    ThrowAt<CorruptInodeBitmap>(10, kSiteFile, where());
  }
  const uint32_t type = FileType();
  const bool acl = HasAcl();
  bool has_blocks = false;
  const std::optional<ext::InodeIndex> journal = p.volume().geometry().journal_inode;
  bool field_checks = true;
  if (i == kRootIndex) {
    if (type != kTypeDir || links == 0) ThrowAt<CorruptInode>(11, kSiteFile, where());
  } else if (journal && i == journal->value) {
    // The journal may lie outside the reserved range; only a reserved one is forbidden an
    // attribute block.
    if (type != kTypeFile || links == 0 || (i < r && acl)) ThrowAt<CorruptInode>(12, kSiteFile, where());
  } else if (i < r) {
    bool ok;
    switch (i) {
      case kBadBlocksIndex: ok = (v.mode() & 0xF000u) == 0 && !acl; break;
      case kBootLoaderIndex: ok = type != kTypeDir; break;
      case kResizeIndex: ok = (type == 0 || type == kTypeFile) && !acl; break;
      // Reached only when the journal is not this inode, so the slot must then be empty.
      case kJournalSlotIndex: ok = type == 0 && walker.GetInodeBlockCount(inode_) == 0; break;
      default: ok = type == 0; break;
    }
    if (!ok) ThrowAt<CorruptInode>(13, kSiteFile, where());
    // Reserved inodes may have type 0, so the block count, not the type, decides whether to walk.
    // The general field checks would refuse that type and are skipped.
    has_blocks = walker.GetInodeBlockCount(inode_) != 0;
    field_checks = false;
  }
  if (field_checks) {
    // The word at byte 20 must be zero only in mode 1, so an orphan may carry a value there; the
    // word at byte 112 must be zero in both modes.
    if ((ext::Le32(inode_ + 20) != 0 && mode_ == 1) || ext::Le32(inode_ + 112) != 0) ThrowAt<CorruptInode>(14, kSiteFile, where());
    switch (type) {
      case kTypeFifo:
      case kTypeChar:
      case kTypeBlock:
      case kTypeSocket:
        break;
      case kTypeDir: {
        const uint32_t size = ext::Le32(inode_ + 4);
        // With 4096-byte blocks a directory of 8192 bytes passes, while 0 or 6000 fails.
        if (size == 0 || size % p.volume().geometry().block_size != 0 || ext::Le32(inode_ + 108) != 0)
          ThrowAt<CorruptInode>(15, kSiteFile, where());
        has_blocks = true;
        break;
      }
      case kTypeFile:
        has_blocks = true;
        break;
      case kTypeLink:
        // An attribute block is part of the inode's count, so a link with one and a count of 1 has
        // no target block. Its map area is then not walked as block numbers.
        has_blocks = walker.GetInodeBlockCount(inode_) > (acl ? 1u : 0u);
        break;
      default:
        ThrowAt<CorruptInode>(16, kSiteFile, where());
    }
  }
  if (acl) {
    if ((p.volume().geometry().feature_word & ext::kFeatExtAttr) == 0) ThrowAt<CorruptInode>(17, kSiteFile, where());
    const uint32_t block = walker.GetInodeFileAcl(inode_);
    if (block >= p.block_count()) ThrowAt<InvalidBlockList>(18, kSiteFile, where());
    AddAclBlock(block);
  }
  // The hook runs after validation and before the first mapped block, though AddAclBlock has
  // already been called by then.
  StartInode();
  if (has_blocks) walker.WalkInodeBlocks(*this, inode_);
  // For the bad-blocks inode only data blocks are compared, leaving its mapping blocks out of the
  // sum.
  const uint32_t counted = i == kBadBlocksIndex ? data_blocks_ : total_blocks_;
  if (counted != walker.GetInodeBlockCount(inode_)) ThrowAt<InvalidBlockList>(19, kSiteFile, where());
  FinishInode();
}

// ---- the free-block visitors ----

// NOTE: the release walks run without the check pass's claimed-twice rule,
// so each bounds its walk by the inode's own block count: a map whose
// indirect blocks point at each other ends there instead of rereading them.
void FreeLeafsVisitor::ProcessBlock(uint32_t block, bool mapping) {
  if (total_blocks_ >= walker_.GetInodeBlockCount(inode_)) throw InvalidBlockList(22, kSiteFile);
  // A refused release is reported as a corrupt bitmap, whereas FreeBlocksVisitor treats it as an
  // internal error.
  if (!allocation_.ReleaseLeaf(block, mapping)) throw CorruptBlockBitmap(20, kSiteFile);
}

void FreeBlocksVisitor::ProcessBlock(uint32_t block, bool mapping) {
  if (total_blocks_ >= walker_.GetInodeBlockCount(inode_)) throw InvalidBlockList(23, kSiteFile);
  if (!allocation_.ReleaseClaimed(block, mapping))
    ThrowInternalError(21, kSiteFile, "Internal error: invalid block");
}

namespace ext {

bool IsProperLinkTarget(const uint8_t* bytes, uint32_t length, uint32_t room) {
  // Keeps the read of bytes[length] inside the room: with room 60, length 59 is the longest
  // accepted, and 60 is refused before any byte is read. A zero length passes if the first byte is
  // zero.
  if (length >= room) return false;
  for (uint32_t k = 0; k < length; ++k)
    if (bytes[k] == 0) return false;
  return bytes[length] == 0;
}

}  // namespace ext

}  // namespace resizer
