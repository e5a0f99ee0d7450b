// The JFS block map reader: the block-map inode checked, every dmap's working map copied into a bitmap and its free count proved against it.
#include "fs/jfs/jfs_block_map.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "engine/fs_processor.h"
#include "fs/jfs/jfs_structures.h"

#include <algorithm>

namespace resizer {
namespace jfs {

namespace {

constexpr unsigned kSiteFile = 0x90100002;

// The aggregate inode at `number` of the primary aggregate inode table, read
// as the page that holds it; `page` must hold 4096 bytes.
const uint8_t* ReadAggregateInode(FSProcessor& reader, const SuperblockGeometry& g, uint32_t number,
                                  const AlignedBuffer& page) {
  const uint64_t byte = kAggregateInodeTableOffset + uint64_t{number} * kInodeSize;
  const uint64_t page_byte = byte / kPageSize * kPageSize;
  reader.ReadSectors(page_byte / g.sector_size, g.sectors_per_page, page.Get());
  return page.Get() + (byte - page_byte);
}

bool IsMapFileInode(const InodeView& inode) {
  const XtreeView root{inode.tree_root(), xt::kRootEntries};
  return (inode.mode() & kModeMapFile) == kModeMapFile && inode.fileset() == kAggregateFileset &&
         inode.links() == 1 && inode.generation() == 1 && root.is_root();
}

}  // namespace

BlockMapSummary ReadBlockMap(FSProcessor& reader, const SuperblockGeometry& g, Bitmap& used) {
  AlignedBuffer page(kPageSize, g.sector_size);
  const InodeView inode{ReadAggregateInode(reader, g, kBlockMapInode, page)};
  if (!IsMapFileInode(inode)) ThrowInternalError(1, kSiteFile, "Internal error: invalid bitmap inode");
  // The map file's pages, without its spare last page, must reach the last
  // dmap (and stay within the pages the layout gives the map).
  const uint32_t dmaps = DmapCount(g.blocks);
  const uint64_t file_pages = inode.blocks() * g.sectors_per_block / g.sectors_per_page;
  const uint32_t needed = DmapPage(dmaps - 1) + 2;
  if (file_pages < needed || file_pages > BlockMapPages(g.blocks))
    ThrowInternalError(2, kSiteFile, "Internal error: invalid bitmap inode");

  const uint64_t bits = uint64_t{g.blocks} + g.fsck_length + g.log_length;  // fits 32 bits (validator)
  used.Reset(static_cast<uint32_t>(bits));
  BlockMapSummary summary;
  reader.ReadSectors(kBlockMapOffset / g.sector_size, g.sectors_per_page, page.Get());
  summary.control_free = BlockMapControlView{page.Get()}.free_blocks();

  for (uint32_t d = 0; d < dmaps; ++d) {
    const uint64_t byte = kBlockMapOffset + uint64_t{DmapPage(d)} * kPageSize;
    reader.ReadSectors(byte / g.sector_size, g.sectors_per_page, page.Get());
    const DmapView dmap{page.Get()};
    const uint32_t first = d * kBlocksPerDmap;
    const uint32_t count = std::min<uint32_t>(kBlocksPerDmap, g.blocks - first);
    // A dmap names its own range: the d-th dmap starts at block d x 8192 and
    // describes the blocks of that range the aggregate holds.
    if (dmap.start() != first || dmap.blocks() != count || dmap.free_blocks() > count) throw CorruptBlockBitmap(3, kSiteFile);
    MapWordsToBitmapBytes(dmap.working_map(), count, used.Data() + first / 8);
    const uint32_t set = used.CountSet(first, first + count);
    if (dmap.free_blocks() + set != count) throw CorruptBlockBitmap(4, kSiteFile);
    summary.used_blocks += set;
  }
  used.MarkRange(g.log_start, g.log_start + g.log_length, true);
  return summary;
}

}  // namespace jfs
}  // namespace resizer
