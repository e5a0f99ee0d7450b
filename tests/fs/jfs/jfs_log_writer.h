// Helpers of the JFS log replay tests: records written into a volume's inline log (any block size), the volume marked left mounted, the root directory inode located and block-map bits read and set in the image.
#pragma once

#include "fs/jfs/jfs_log.h"
#include "fs/jfs/jfs_structures.h"
#include "tests/fs/jfs/jfs_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jfs_test {

// The figures of a volume that the log writers need.
struct VolumeFigures {
  uint32_t block_size = 0;
  uint32_t blocks = 0;       // aggregate blocks
  uint64_t log_start = 0;    // byte of log page 0
  uint32_t log_pages = 0;
  explicit VolumeFigures(const std::string& image) {
    using namespace resizer::jfs;
    block_size = Get32(image, kPrimarySuperblockOffset + sb::kBlockSize);
    const uint64_t sectors = Get32(image, kPrimarySuperblockOffset + sb::kSize) |
                             uint64_t{Get32(image, kPrimarySuperblockOffset + sb::kSize + 4)} << 32;
    blocks = static_cast<uint32_t>(sectors * 512 / block_size);
    log_start = uint64_t{Get32(image, kPrimarySuperblockOffset + sb::kLogExtent + 4)} * block_size;
    log_pages = Get32(image, log_start + kPageSize + logsb::kSize);
  }
  uint32_t blocks_per_page() const { return resizer::jfs::kPageSize / block_size; }
};

// The inline log of a volume and a writer that appends records to its page 2,
// after the formatter's sync point (a log whose page 2 is the newest).
struct Log {
  std::string image;
  uint64_t start = 0;  // byte of log page 0
  uint32_t pages = 0;
  explicit Log(const std::string& i) : image(i) {
    const VolumeFigures v(i);
    start = v.log_start;
    pages = v.log_pages;
  }
  uint64_t super() const { return start + resizer::jfs::kPageSize; }
  uint64_t page(uint32_t n) const { return start + uint64_t{n} * resizer::jfs::kPageSize; }
  uint64_t page2() const { return page(2); }
  // Sets a page's header and trailer: sequence numbers and eor.
  void PutHeader(uint32_t n, int32_t sequence, uint16_t eor, int32_t trailer_sequence, uint16_t trailer_eor) const {
    Put32(image, page(n), static_cast<uint32_t>(sequence));
    orvik_test::WriteBytes(image, page(n) + 6, {uint8_t(eor), uint8_t(eor >> 8)});
    Put32(image, page(n) + 4088, static_cast<uint32_t>(trailer_sequence));
    orvik_test::WriteBytes(image, page(n) + 4094, {uint8_t(trailer_eor), uint8_t(trailer_eor >> 8)});
  }
  // Appends data (padded to words) and its descriptor; the page's eor
  // follows. Returns the record's log address (just past its descriptor).
  int32_t Append(const std::vector<uint8_t>& data, const std::vector<uint8_t>& descriptor) const {
    std::vector<uint8_t> bytes = orvik_test::ReadBytes(image, page2() + 6, 2);
    uint32_t eor = bytes[0] | (bytes[1] << 8);
    std::vector<uint8_t> record = data;
    record.resize((record.size() + 3) / 4 * 4);
    record.insert(record.end(), descriptor.begin(), descriptor.end());
    EXPECT_LE(eor + record.size(), 4088u);
    if (eor + record.size() > 4088) return 0;
    orvik_test::WriteBytes(image, page2() + eor, record);
    eor += static_cast<uint32_t>(record.size());
    orvik_test::WriteBytes(image, page2() + 6, {uint8_t(eor), uint8_t(eor >> 8)});
    orvik_test::WriteBytes(image, page2() + 4094, {uint8_t(eor), uint8_t(eor >> 8)});
    return static_cast<int32_t>(2 * resizer::jfs::kPageSize + eor);
  }
};

// A record descriptor: transaction, back chain, type, data length, then the
// type-dependent words at 16, 20, 24 (two halves) and the pxd at 28.
inline std::vector<uint8_t> Descriptor(uint32_t tid, uint32_t back, uint16_t type, uint16_t length, uint32_t w16 = 0,
                                       uint32_t w20 = 0, uint16_t w24 = 0, uint16_t w26 = 0, uint32_t pxd_length = 0,
                                       uint32_t pxd_address = 0) {
  using namespace resizer::jfs;
  std::vector<uint8_t> d(36);
  PutLe32(d.data(), tid);
  PutLe32(d.data() + 4, back);
  PutLe16(d.data() + 8, type);
  PutLe16(d.data() + 10, length);
  PutLe32(d.data() + 16, w16);
  PutLe32(d.data() + 20, w20);
  PutLe16(d.data() + 24, w24);
  PutLe16(d.data() + 26, w26);
  PutPxd(d.data() + 28, pxd_length, pxd_address);
  return d;
}

// Marks the volume as left mounted with a log still to replay.
inline void Crash(const std::string& image) {
  using namespace resizer::jfs;
  Put32(image, kPrimarySuperblockOffset + sb::kState, kStateMounted);
  Put32(image, kSecondarySuperblockOffset + sb::kState, kStateMounted);
  Put32(image, Log(image).super() + logsb::kState, 0);
}

// The root directory inode: the block of its fileset inode page and its byte
// in the image.
struct Root {
  uint32_t page = 0;
  uint64_t byte = 0;
  explicit Root(const std::string& image) {
    using namespace resizer::jfs;
    const uint32_t bs = VolumeFigures(image).block_size;
    const uint64_t map_inode = kAggregateInodeTableOffset + kFilesetInodeMapInode * kInodeSize;
    const uint32_t map = Get32(image, map_inode + ino::kTreeRoot + xt::kEntries + 12);
    const uint64_t iag0 = uint64_t{map} * bs + kPageSize;
    page = Get32(image, iag0 + iag::kExtents + 4);
    byte = uint64_t{page} * bs + kRootDirectoryInode * kInodeSize;
  }
};

// A block's persistent bit in its dmap, and setting it (with the working bit)
// in the image.
inline uint64_t DmapWordByte(uint32_t block) {
  using namespace resizer::jfs;
  return kBlockMapOffset + uint64_t{DmapPage(block >> 13)} * kPageSize + dmap::kPersistentMap +
         ((block & 0x1FFF) >> 5) * 4;
}
inline bool BlockInUse(const std::string& image, uint32_t block) {
  return (Get32(image, DmapWordByte(block)) & (0x80000000u >> (block & 31))) != 0;
}
inline void MarkBlocksInUse(const std::string& image, uint32_t first, uint32_t count) {
  using namespace resizer::jfs;
  for (uint32_t b = first; b < first + count; ++b) {
    const uint64_t at = DmapWordByte(b), working = at - dmap::kPersistentMap + dmap::kWorkingMap;
    Put32(image, at, Get32(image, at) | (0x80000000u >> (b & 31)));
    Put32(image, working, Get32(image, working) | (0x80000000u >> (b & 31)));
  }
}
// The first run of `count` free blocks at or after `from`, in the dmap of
// `from` (0 when it holds none).
inline uint32_t FreeRun(const std::string& image, uint32_t from, uint32_t count) {
  const uint32_t end = (from | 0x1FFF) + 1;
  for (uint32_t b = from, run = 0; b < end; ++b) {
    run = BlockInUse(image, b) ? 0 : run + 1;
    if (run == count) return b + 1 - count;
  }
  return 0;
}

// A committed or uncommitted redo of the root inode's first 128 bytes with
// another mode. Returns the redo record's log address.
inline int32_t RedoRootMode(const std::string& image, uint32_t tid, uint32_t mode, bool commit) {
  using namespace resizer::jfs;
  const Root root(image);
  std::vector<uint8_t> data = orvik_test::ReadBytes(image, root.byte, 128);
  PutLe32(data.data() + ino::kMode, mode);
  data.insert(data.end(), {8, 0, 1, 0});  // lines from 8 (slot 2, quarter 0), one line
  const Log log(image);
  const int32_t at = log.Append(data, Descriptor(tid, 0, kLogRedoPage, uint16_t(data.size()), kFileset,
                                                kFilesetInodeMapInode, kKindInode, 7, 4, root.page));
  if (commit) log.Append({}, Descriptor(tid, 0, kLogCommit, 0));
  return at;
}

// The used-block bitmap a reading operation sees (through the replay when
// the log is pending), and the replay written home (its error code, 0 when
// it succeeded).
inline ::Bitmap BitmapOf(const std::string& image) {
  Opened o = Place(image);
  o.processor->ReadSuperblock();
  o.processor->ReadControlStructures(0, nullptr);
  ::Bitmap b;
  o.processor->GetBitmap(b);
  return b;
}
inline int Replay(const std::string& image) {
  Opened o = Place(image, true);
  return orvik_test::CodeOf([&] {
    o.processor->ReadSuperblock();
    o.processor->ReplayJournal(nullptr);
  });
}
inline bool SameBits(const ::Bitmap& a, const ::Bitmap& b) {
  if (a.End() != b.End()) return false;
  for (uint32_t i = 0; i < a.End(); ++i)
    if (a.Test(i) != b.Test(i)) return false;
  return true;
}

}  // namespace jfs_test
