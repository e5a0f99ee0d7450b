// JFS log page redo: whether a redo record still has parts of its page to redo, and their application segment by segment, each part of a page from its newest record only.
#include "fs/jfs/jfs_log_replay.h"

#include "engine/engine_errors.h"
#include "fs/jfs/jfs_volume_check.h"

#include <cstring>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x90100007;

[[noreturn]] void InvalidRecord(unsigned site) {
  ThrowInternalError(site, kSiteFile, "Internal error: Log replay: invalid log record");
}

// Drops the flag bits outside 0x97, so new and extending records take the same case as plain ones.
// The full kind is consulted again at the end of RedoPage.
constexpr uint16_t kRedoKindMask = 0x97;
constexpr uint16_t kInodePage = 0x01, kXtreePage = 0x02, kDtreePage = 0x04, kXtreeRoot = 0x12, kDtreeRoot = 0x14,
                   kDataPage = 0x80;

bool LineDone(const uint32_t* lines, uint32_t i) { return (lines[i >> 5] & (0x80000000u >> (i & 31))) != 0; }
void SetLine(uint32_t* lines, uint32_t i) { lines[i >> 5] |= 0x80000000u >> (i & 31); }

}  // namespace

// Records arrive newest first, so a set done bit means newer content is already in place. The call
// also changes state: the root and xtree cases claim areas and open limits that RedoPage then
// relies on. After a false result the summary may still be null and must not be used.
bool JFSLogReplay::ShouldRedoPage(const jfs::LogRecord& r, PageSummary*& summary) {
  if (r.length < 1) return false;
  // Records of one page tend to follow each other (summaries never move).
  if (last_summary_ == nullptr || last_summary_block_ != r.pxd_address) {
    last_summary_ = &summaries_[r.pxd_address];
    last_summary_block_ = r.pxd_address;
  }
  PageSummary& s = *last_summary_;
  summary = &s;
  const uint32_t slot = r.inode & 7;
  const uint8_t bit = static_cast<uint8_t>(0x80 >> slot);
  switch (r.kind & kRedoKindMask) {
    case kDtreePage: {
      if (!s.MatchKind(4)) return false;
      const uint64_t bytes = uint64_t{r.pxd_length} * g_.block_size;
      if (bytes == 0 || bytes > jfs::kPageSize) InvalidRecord(1);
      // One bit stands for a 32-byte slot. A 512-byte page has 16 slots, so w is 0 and the partial
      // word must equal 0xFFFF0000; a 4096-byte page has 128 slots, fills four whole words and
      // skips the partial test.
      const uint32_t n = static_cast<uint32_t>(bytes / 32), w = n >> 5;
      if ((n & 31) != 0 && s.lines_done[w] != (0xFFFFFFFFu << (32 - (n & 31)))) return true;
      for (uint32_t i = 0; i < w; ++i)
        if (s.lines_done[i] != 0xFFFFFFFFu) return true;
      return false;
    }
    case kDataPage: {
      if (!s.MatchKind(128)) return false;
      const uint64_t bytes = uint64_t{r.pxd_length} * g_.block_size;
      if (bytes == 0 || bytes > jfs::kPageSize) InvalidRecord(2);
      // Data pages are counted in 16-byte lines, so each word covers 512 bytes and a full page
      // needs eight words.
      for (uint32_t i = 0; i < (bytes / 16) / 32; ++i)
        if (s.lines_done[i] != 0xFFFFFFFFu) return true;
      return false;
    }
    case kInodePage:
      if (!s.MatchKind(1)) return false;
      // Each mask holds one bit per inode of the page, and the page is finished only when all
      // eight inodes have all four quarters.
      return s.base_done != 0xFF || s.quarter1_done != 0xFF || s.quarter3_done != 0xFF || s.quarter2_done != 0xFF;
    case kXtreePage:
      if (!s.MatchKind(2)) return false;
      // The limit is the lowest entry already redone; entries from it upward are newer and stay.
      // Zero means no entry segment has been seen, and it becomes kNoLimit so that the first one
      // is taken whole.
      if (s.lwm == jfs::xt::kFirstEntry && s.header_done != 0) return false;
      if (s.lwm == 0) s.lwm = PageSummary::kNoLimit;
      return true;
    case kDtreeRoot:
      if (!s.MatchKind(1)) return false;
      // Nothing is left once a newer inode-page record supplied quarter 2 or all nine slots
      // (0x1FF) are in place. Otherwise root_redone keeps older inode-page records from writing
      // quarter 2 over this root.
      if ((s.quarter2_done & bit) != 0 || s.dtree_slots_done[slot] == 0x1FF) return false;
      s.root_redone |= bit;
      return true;
    case kXtreeRoot:
      if (!s.MatchKind(1)) return false;
      if ((s.quarter2_done & bit) != 0) return false;
      if ((r.kind & jfs::kKindDirXtree) != 0) {
        s.root_redone |= bit;
        if ((s.quarter1_done & bit) != 0) return false;
        // The directory's index root starts at inode byte 128, inside quarter 1, so claiming that
        // quarter stops an older inode image from overwriting it.
        s.quarter1_done |= bit;
      } else {
        // Set even if the next test refuses the record: from here back, older dtree root records
        // of this inode find no slot left to redo.
        s.dtree_slots_done[slot] = 0x1FF;
        if ((s.root_redone & bit) != 0) return false;
      }
      if (s.xtree_lwm[slot] == 2 && (s.xtree_header_done & bit) != 0) return false;
      if (s.xtree_lwm[slot] == 0) s.xtree_lwm[slot] = 255;
      return true;
    default:
      return false;
  }
}

// Applies one record's segments to its page in the cache (nothing reaches the
// volume before the whole replay succeeded, so no copy is needed). Every segment must lie inside the record's data and its lines
// inside the page (or the inode, for roots), else "invalid log record".
void JFSLogReplay::RedoPage(const jfs::LogRecord& r, PageSummary& s) {
  // Bounds the line size to 4096 bytes. It also keeps the shift defined and lets count * L, with a
  // 16-bit count, fit in 32 bits.
  if (r.word26 > 12) InvalidRecord(3);
  const uint32_t L = 1u << r.word26;
  const uint32_t P = r.pxd_address;
  // This pointer stays valid while the helpers below fetch IAG and dmap pages, because cached
  // pages never move.
  uint8_t* W = GetPage(P);
  const uint16_t kind = r.kind & kRedoKindMask;
  bool in_use = false, have_inode = false;
  uint32_t inode_number = 0, inode_slot = 0;
  uint8_t inode_extent[jfs::kPxdSize] = {};
  uint32_t remaining = data_length_;
  const auto apply = [&](uint32_t position, const uint8_t* from, uint64_t bytes) {
    if (position + bytes > jfs::kPageSize) InvalidRecord(4);
    std::memcpy(W + position, from, bytes);
  };
  // Works on the inode last read by the quarter 0 step, so in_use, inode_number and inode_extent
  // must be set first. Inode 4133 gives IAG 1, extent 1 and bit 0x04000000. A working bit already
  // set means a newer record decided this inode, and its persistent bit is left alone; with
  // set_bits false only the extent descriptor is written.
  const auto iag_update = [&](bool set_bits) {
    const uint32_t iag = inode_number >> 12;
    uint8_t* page = IagPage(iag);
    const uint32_t w = (inode_number & 0xFFF) >> 5, m = 0x80000000u >> (inode_number & 31);
    uint8_t* descriptor = page + jfs::iag::kExtents + w * jfs::kPxdSize;
    if (!set_bits) {
      if (std::memcmp(descriptor, inode_extent, jfs::kPxdSize) != 0) std::memcpy(descriptor, inode_extent, jfs::kPxdSize);
      return;
    }
    uint8_t* working = page + jfs::iag::kWorkingMap + w * 4;
    if ((jfs::Le32(working) & m) != 0) return;
    jfs::PutLe32(working, jfs::Le32(working) | m);
    uint8_t* persistent = page + jfs::iag::kPersistentMap + w * 4;
    if (in_use) {
      jfs::PutLe32(persistent, jfs::Le32(persistent) | m);
      if (std::memcmp(descriptor, inode_extent, jfs::kPxdSize) != 0) std::memcpy(descriptor, inode_extent, jfs::kPxdSize);
    } else {
      jfs::PutLe32(persistent, jfs::Le32(persistent) & ~m);
    }
  };

  // Applies the first `n` xad entries of a segment of `count` at `position`,
  // each entry's extent allocated first and its new and extending flags
  // cleared; at most the segment's own entries.
  const auto apply_entries = [&](uint32_t position, uint8_t* seg, uint32_t n, uint32_t count) {
    // The segment must reach up to the limit without a gap: with limit 10, offset 5 and 3 entries,
    // n is 5 and the record is refused.
    if (n > count) InvalidRecord(10);
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t* xad = seg + i * jfs::kXadSize;
      UpdateDmap(jfs::XadView{xad}.length(), jfs::XadView{xad}.address(), true);
      xad[0] &= static_cast<uint8_t>(~0x03);
    }
    apply(position, seg, uint64_t{n} * jfs::kXadSize);
  };

  // Segments are read from the end of the data, since each one's offset and count follow its
  // lines. With 36 bytes and one 32-byte line, the trailer is at byte 32 and the segment at byte
  // 0.
  while (remaining >= 1) {
    if (remaining < 4) InvalidRecord(5);
    const uint32_t offset = jfs::Le16(data_.data() + remaining - 4);
    const uint32_t count = jfs::Le16(data_.data() + remaining - 2);
    if (uint64_t{count} * L + 4 > remaining) InvalidRecord(6);
    remaining -= 4 + count * L;
    uint8_t* seg = data_.data() + remaining;
    // Root records name their inode directly. In inode pages the offset does, at four lines per
    // inode: offset 13 is inode slot 3, quarter 1.
    const uint32_t slot = (kind == kXtreeRoot || kind == kDtreeRoot) ? (r.inode & 7) : ((offset >> 2) & 7);
    const uint8_t bit = static_cast<uint8_t>(0x80 >> slot);
    switch (kind) {
      case kDtreePage:
      case kDataPage:
        // The 256 limit keeps line numbers inside the done bitmap, whatever the line size.
        if (uint64_t{offset} + count > 256 || (uint64_t{offset} + count) * L > jfs::kPageSize) InvalidRecord(7);
        for (uint32_t i = offset; i < offset + count; ++i) {
          if (LineDone(s.lines_done, i)) continue;
          apply(i * L, seg + (i - offset) * L, L);
          SetLine(s.lines_done, i);
        }
        break;
      case kDtreeRoot: {
        // The root's nine slots start at inode byte 224.
        if (L != jfs::dt::kSlotSize || uint64_t{offset} + count > jfs::dt::kRootSlots) InvalidRecord(8);
        const uint32_t root = slot * jfs::kInodeSize + (offset + 7) * L;
        for (uint32_t j = 0; j < count; ++j) {
          // Maps slot 0 to 0x100 and slot 8 to 0x001, so nine finished slots make the 0x1FF that
          // ShouldRedoPage tests.
          const uint16_t b = static_cast<uint16_t>(0x8000 >> (((offset + j) & 15) + 7));
          if ((s.dtree_slots_done[slot] & b) != 0) continue;
          apply(root + j * L, seg + j * L, L);
          s.dtree_slots_done[slot] |= b;
        }
        break;
      }
      case kXtreeRoot: {
        const bool dir = (r.kind & jfs::kKindDirXtree) != 0;
        const uint32_t capacity = dir ? jfs::xt::kIndexRootEntries : jfs::xt::kRootEntries;
        if (L != jfs::kXadSize || uint64_t{offset} + count > capacity) InvalidRecord(9);
        const uint8_t lwm = s.xtree_lwm[slot];
        // Offset 0 is the header segment, tracked by its own bit; other segments count only if
        // they start below the limit. The break skips just this segment, and the walk goes on.
        if ((offset != 0 && offset >= lwm) || (offset == 0 && (s.xtree_header_done & bit) != 0)) break;
        const uint32_t base = slot * jfs::kInodeSize + (dir ? 8 : 14) * L;
        // The file root starts at byte 224, so entry 10 falls on byte 384, where quarter 3 begins.
        // An older inode image must not replace it.
        if (!dir && offset + count > 10) s.quarter3_done |= bit;
        if (offset != 0) {
          // With limit 10, offset 6 and 8 entries, only entries 6 to 9 are applied and the limit
          // drops to 6.
          const uint32_t n = lwm < 255 ? lwm - offset : count;
          apply_entries(base + offset * L, seg, n, count);
          s.xtree_lwm[slot] = static_cast<uint8_t>(offset);
        } else {
          apply(base, seg, uint64_t{count} * L);
          s.xtree_header_done |= bit;
        }
        break;
      }
      case kXtreePage: {
        if (L != jfs::kXadSize || uint64_t{offset} + count > jfs::xt::kPageEntries) InvalidRecord(14);
        if ((offset != 0 && s.lwm <= offset) || (offset == 0 && s.header_done != 0)) break;
        if (offset != 0) {
          // Same rule as for the root, with a page-wide limit: entries at or above it came from
          // newer records.
          const uint32_t n = s.lwm != PageSummary::kNoLimit ? s.lwm - offset : count;
          apply_entries(offset * L, seg, n, count);
          s.lwm = static_cast<uint16_t>(offset);
        } else {
          apply(0, seg, uint64_t{count} * L);
          s.header_done = 1;
        }
        break;
      }
      case kInodePage: {
        if ((uint64_t{offset} + count) * L > jfs::kPageSize || count == 0) InvalidRecord(11);
        switch (offset & 3) {
          case 1:
            if ((s.quarter1_done & bit) != 0) continue;
            s.quarter1_done |= bit;
            apply(offset * L, seg, uint64_t{count} * L);
            continue;
          case 2:
            // Quarter 2 lies within the tree root area, so any root record already seen, dtree or
            // xtree, outranks this older image.
            if (((s.quarter2_done | s.root_redone) & bit) != 0 || s.xtree_lwm[slot] != 0 ||
                (s.xtree_header_done & bit) != 0)
              continue;
            s.quarter2_done |= bit;
            apply(offset * L, seg, uint64_t{count} * L);
            continue;
          case 3:
            if ((s.quarter3_done & bit) != 0) continue;
            s.quarter3_done |= bit;
            apply(offset * L, seg, uint64_t{count} * L);
            continue;
          default:
            break;
        }
        // Quarter 0: the inode's base with its number, extent and links.
        if (L < 64) InvalidRecord(12);
        int64_t bytes = int64_t{count} * L;
        uint32_t position = offset * L;
        const uint8_t* from = seg;
        bool from_first_line = true;
        if (count == 1) {
          if ((s.base_done & bit) != 0) continue;
          s.base_done |= bit;
        } else {
          // A longer segment carries the base and quarter 1 together, and either may already be
          // done. With two 128-byte lines, 224 bytes are written if neither is done, 96 from byte
          // 128 if only the base is, and 128 if only quarter 1 is. The 32 bytes left out begin at
          // byte 224, where the tree root starts.
          const bool base = (s.base_done & bit) != 0, q1 = (s.quarter1_done & bit) != 0;
          if (base && q1) continue;
          if (base) {
            s.quarter1_done |= bit;
            from += L;
            position += L;
            bytes -= L + 32;
            from_first_line = false;
          } else {
            s.base_done |= bit;
            if (q1) {
              bytes -= L;
            } else {
              s.quarter1_done |= bit;
              bytes -= 32;
            }
          }
        }
        if (bytes < 0) InvalidRecord(13);
        apply(position, from, static_cast<uint64_t>(bytes));
        // If the base came from a newer record, this older image's number, links and extent are
        // out of date and must not reach the maps.
        if (!from_first_line) continue;
        const jfs::InodeView image{seg};
        in_use = image.links() != 0;
        have_inode = true;
        inode_number = image.number();
        inode_slot = slot;
        std::memcpy(inode_extent, seg + jfs::ino::kExtent, jfs::kPxdSize);
        if (r.inode == jfs::kFilesetInodeMapInode) iag_update(true);
        // For a freed inode, HandleRecord then skips older page records that lack the inode flag.
        // A transaction whose first record this is has already left committed_, so nothing is
        // added for it.
        if (!in_use && committed_.Contains(r.transaction)) no_redo_inodes_.insert(inode_number);
        break;
      }
      default:
        break;
    }
  }
  (void)inode_slot;
  // Compares the unmasked kind exactly, after all segments are in place. Extended pages wait until
  // Run has walked every record, because older ones may still fill their remaining slots.
  const uint16_t full = r.kind;
  if (full == (jfs::kKindNew | jfs::kKindBtreeRoot | jfs::kKindDtree)) {
    jfs::RebuildDtreeFreeList(W + (r.inode & 7) * jfs::kInodeSize + jfs::ino::kTreeRoot, true, g_.block_size);
  } else if (full == (jfs::kKindNew | jfs::kKindDtree)) {
    jfs::RebuildDtreeFreeList(W, false, g_.block_size);
  } else if (full == (jfs::kKindExtend | jfs::kKindDtree)) {
    extended_dtree_pages_.push_back(P);
  }
  // Runs once per record, with the last base applied. UpdateDmap marks the inode extent's blocks
  // in use, except those a newer record has already decided.
  if (have_inode && in_use) {
    if (r.inode == jfs::kFilesetInodeMapInode) iag_update(false);
    const jfs::PxdView x{inode_extent};
    UpdateDmap(x.length(), x.address(), true);
  }
}

}  // namespace resizer
