// The HFS+ processor's B-tree reader: header check with a bounded map walk, fork mapping, piecewise node reads, node levels and search.
#include "fs/hfsplus/volume/hfsplus_btree_reader.h"

#include "engine/engine_errors.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace resizer {
namespace hfsplus {

namespace {
// Reads HFS+ B-trees from raw volume sectors and checks each node's bytes before its records are
// used. Opening a tree reads its header and node map; after that, nodes are fetched by number into
// one buffer per tree level, and a key search descends through those buffers from the root to a
// leaf. Node reads turn file offsets into volume blocks through the fork's extents, and a fork
// with more extents than its record holds is continued by a key search in the extents overflow
// tree. That tree therefore has to be open before such a fork is read. A returned node or record
// lives in its level's buffer, so the next read at that level replaces it.
constexpr unsigned kSiteFile = 0x70100011;

[[noreturn]] void Fail(unsigned site, const char* text) { ThrowInternalError(site, kSiteFile, text); }

constexpr const char* kExtentCorrupt = "Internal error: Extent is corrupted";
constexpr const char* kDescriptorCorrupt = "Internal error: BTree node descriptor is corrupted";
constexpr const char* kMapCorrupt = "Internal error: BTree map is corrupted";
constexpr const char* kOverflowCorrupt = "Internal error: Extents overflow file is corrupted";
constexpr const char* kInvalidNode = "Internal error: Invalid node number";
constexpr const char* kInvalidLevel = "Internal error: Invalid btree level";
// Bounds the per-level buffers: OpenTree allocates one per level plus level 0, so at most nine
// nodes per tree.
constexpr uint32_t kMaxTreeDepth = 8;

// A power of two has a single bit set, so n & (n - 1) is 0: 4096 & 4095 gives 0, while 6144 & 6143
// gives 4096 and is refused.
bool IsNodeSize(uint32_t n) { return n >= kMinNodeSize && n <= kMaxNodeSize && (n & (n - 1)) == 0; }

TreeKind KindOf(uint32_t id) {
  switch (id) {
    case kExtentsFileId: return TreeKind::kExtents;
    case kCatalogFileId: return TreeKind::kCatalog;
    case kAttributesFileId: return TreeKind::kAttributes;
    default: Fail(1, "Internal error: BTree metadata is corrupted");
  }
}

// One level's buffer: the node it holds and the node's view.
struct Level {
  // All ones means that the buffer holds no node. It is put back before a buffer is overwritten,
  // so a read that fails halfway is not taken for a cached node.
  uint32_t node = 0xFFFFFFFFu;
  AlignedBuffer bytes;
  std::unique_ptr<NodeBlock> block;
};

}  // namespace

// A run of volume sectors read ahead for one tree.
struct BTreeReader::Window {
  uint64_t first = 0;     // its first sector
  uint32_t sectors = 0;   // 0: it holds nothing
  uint32_t next = 0;      // the sectors its next fill reads, before the bounds
  // Windows that were never filled keep 0 and are therefore chosen before any used one.
  uint64_t last_use = 0;  // the reader's clock at its last use
  AlignedBuffer bytes;
};

struct BTreeReader::Tree {
  BTreeFileInfo info;
  TreeKind kind = TreeKind::kCatalog;
  // Set as the last step of OpenTree, so a tree whose header or map was refused stays closed.
  bool open = false;
  // A tree opened through a catalog file's fork: that fork and its node rule.
  uint8_t fork[kForkRecordSize] = {};
  // Also tells the two sorts of tree apart: when set, ForkOf returns the copied fork, Validate
  // applies this rule and FindRecord refuses the tree.
  std::function<void(const uint8_t*, uint32_t)> validate;
  std::vector<Level> levels;  // index 0: header and map nodes; L: tree level L
  std::vector<Window> windows;  // while a ReadAhead lives
};

BTreeReader::BTreeReader(VolumeAccess access, std::function<const uint8_t*(uint32_t id)> forks)
    : access_(std::move(access)), forks_(std::move(forks)) {}

BTreeReader::~BTreeReader() = default;

// Adds a closed entry the first time an id is asked for. Trees are held by pointer, so a Tree&
// stays valid when a later call grows the list.
BTreeReader::Tree& BTreeReader::TreeOf(uint32_t id) {
  for (auto& t : trees_)
    if (t->info.file_id == id) return *t;
  trees_.push_back(std::make_unique<Tree>());
  trees_.back()->info.file_id = id;
  trees_.back()->kind = KindOf(id);
  return *trees_.back();
}

const BTreeReader::Tree& BTreeReader::TreeOf(uint32_t id) const {
  for (auto& t : trees_)
    if (t->info.file_id == id && t->open) return *t;
  Fail(2, "Internal error: BTree metadata is corrupted");
}

bool BTreeReader::IsOpen(uint32_t id) const {
  for (auto& t : trees_)
    if (t->info.file_id == id) return t->open;
  return false;
}

const BTreeFileInfo& BTreeReader::tree(uint32_t id) const { return TreeOf(id).info; }

// Walks the fork's extents in file order, with `before` counting the file blocks already passed.
// Example: with extents {start 100, count 4} and {start 300, count 6}, file block 7 is not below 4
// but is below 10, so it lies 3 blocks into the second extent and the result is volume block 303
// with 3 blocks left.
BTreeReader::Mapping BTreeReader::MapForkBlock(const uint8_t* fork, uint32_t file_id, uint8_t fork_type,
                                               uint32_t file_block) {
  const uint8_t* extents = ForkRecordView(fork).extents();
  uint64_t before = 0;
  for (;;) {
    for (uint32_t i = 0; i < kExtentsPerRecord; ++i) {
      const ExtentDescriptor e = ExtentAt(extents, i);
      // An extent of zero blocks ends the record, and the unused slots after it are not looked at.
      if (e.block_count == 0) break;
      if (file_block < before + e.block_count) {
        // The sum is formed at 64 bits, so a start near the 32-bit limit cannot wrap round and
        // pass. The whole extent is checked, not just the block asked for.
        if (e.start_block <= access_.header_block || uint64_t{e.start_block} + e.block_count > access_.total_blocks)
          Fail(3, kExtentCorrupt);
        const uint32_t into = static_cast<uint32_t>(file_block - before);
        return {e.start_block + into, e.block_count - into};
      }
      before += e.block_count;
    }
    // The extents overflow file holds the fork's next extents under the
    // exact key of its first block; it cannot continue itself.
    if (file_id == kExtentsFileId || before > 0xFFFFFFFFu || !IsOpen(kExtentsFileId)) Fail(4, kOverflowCorrupt);
    const ExtentsOverflowFileKey key(fork_type, file_id, static_cast<uint32_t>(before));
    // The search may itself read nodes of the extents tree and replaces that tree's level buffers.
    // Nothing from the previous overflow record is needed by then except the count in `before`.
    FoundRecord found;
    if (!FindRecord(kExtentsFileId, key.bytes(), found)) Fail(5, kOverflowCorrupt);
    extents = ExtentsNodeView(*found.block).GetRecordData(found.index);
    // An empty first extent would leave `before` unchanged, and the loop would look up the same
    // key for ever.
    if (ExtentAt(extents, 0).block_count == 0) Fail(6, kOverflowCorrupt);
  }
}

// Each round maps one file block and reads as far as its extent goes. Example with 512-byte
// sectors and 4096-byte blocks: offset 10000 is byte 1808 of file block 2. With one block left in
// the extent the chunk is at most 2288 bytes, starting 3 sectors into the block with 272 bytes to
// skip, so 5 sectors are read.
void BTreeReader::ReadForkBytes(const uint8_t* fork, uint32_t file_id, uint8_t fork_type, uint64_t offset,
                                uint32_t length, uint8_t* out) {
  const uint32_t ss = access_.sector_size;
  const uint64_t bs = uint64_t{ss} * access_.sectors_per_block;
  while (length != 0) {
    const uint64_t file_block = offset / bs, within = offset % bs;
    if (file_block > 0xFFFFFFFFu) Fail(7, kExtentCorrupt);
    // The mapping comes before any use of scratch_, because a search of the overflow tree can
    // re-enter this method and use the same buffer.
    const Mapping m = MapForkBlock(fork, file_id, fork_type, static_cast<uint32_t>(file_block));
    const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(length, m.blocks_left * bs - within));
    const uint64_t sector = uint64_t{m.volume_block} * access_.sectors_per_block + within / ss;
    const uint32_t skip = static_cast<uint32_t>(within % ss);
    const uint32_t sectors = (skip + chunk + ss - 1) / ss;
    if (skip == 0 && chunk % ss == 0 && reinterpret_cast<uintptr_t>(out) % ss == 0) {
      // Whole sectors into a sector-aligned buffer: read in place.
      access_.read(sector, sectors, out);
    } else {
      // The buffer only grows and is kept between calls, so repeated unaligned reads do not
      // allocate each time.
      if (scratch_.Size() < size_t{sectors} * ss) scratch_.Allocate(size_t{sectors} * ss, ss);
      access_.read(sector, sectors, scratch_.Get());
      std::memcpy(out, scratch_.Get() + skip, chunk);
    }
    out += chunk;
    offset += chunk;
    length -= chunk;
  }
}

const uint8_t* BTreeReader::ForkOf(const Tree& t) const { return t.validate ? t.fork : forks_(t.info.file_id); }

void BTreeReader::Validate(const Tree& t, const uint8_t* node) const {
  const int8_t kind = NodeDescriptorView(node).kind();
  if (!t.validate || (kind != kLeafNode && kind != kIndexNode)) {
    ValidateNode(node, t.info.node_size, t.kind);
    return;
  }
  // The offsets as the one validator checks them (a node of another kind is
  // checked for its offsets alone), then the tree's own rule for the records.
  std::vector<uint8_t> copy(node, node + t.info.node_size);
  // Byte 8 is the node kind in the descriptor. Only the copy is changed; the tree's own rule below
  // gets the node as it was read.
  copy[8] = static_cast<uint8_t>(kMapNode);
  ValidateNode(copy.data(), t.info.node_size, t.kind);
  t.validate(node, t.info.node_size);
}

// Only the outermost of nested objects finds the flag clear, and only that one drops the windows
// when it ends.
BTreeReader::ReadAhead::ReadAhead(BTreeReader& reader) : reader_(reader), outer_(!reader.read_ahead_) {
  reader_.read_ahead_ = true;
}

BTreeReader::ReadAhead::~ReadAhead() {
  if (outer_) reader_.DropReadAhead();
}

void BTreeReader::DropReadAhead() {
  read_ahead_ = false;
  for (auto& t : trees_) {
    t->windows.clear();
    t->windows.shrink_to_fit();
    // Forgetting the cached node numbers makes the next GetNode read from the volume again.
    for (Level& l : t->levels) l.node = 0xFFFFFFFFu;
  }
}

void BTreeReader::ReadNodeBytes(Tree& t, uint32_t node, uint8_t* out) {
  if (node >= t.info.total_nodes) Fail(8, kInvalidNode);
  const uint32_t ss = access_.sector_size, size = t.info.node_size;
  uint64_t offset = uint64_t{node} * size;
  // A node smaller than a sector, such as 512 bytes on 4096-byte sectors, cannot be cut into
  // whole-sector pieces and is read directly.
  if (!read_ahead_ || size % ss != 0) {
    ReadForkBytes(ForkOf(t), t.info.file_id, kDataFork, offset, size, out);
    return;
  }
  // Piece by piece of the fork's extents, as ReadForkBytes; every piece
  // starts and ends on a sector, the node being whole sectors.
  const uint64_t bs = uint64_t{ss} * access_.sectors_per_block;
  uint32_t length = size;
  while (length != 0) {
    const uint64_t file_block = offset / bs, within = offset % bs;
    if (file_block > 0xFFFFFFFFu) Fail(7, kExtentCorrupt);
    const Mapping m = MapForkBlock(ForkOf(t), t.info.file_id, kDataFork, static_cast<uint32_t>(file_block));
    const uint64_t extent_bytes = uint64_t{m.blocks_left} * bs - within;
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(length, extent_bytes));
    const uint64_t sector = uint64_t{m.volume_block} * access_.sectors_per_block + within / ss;
    // Copied at once, since the returned pointer is good only until its window is filled again.
    std::memcpy(out, ReadAheadPiece(t, offset, sector, piece / ss, extent_bytes), piece);
    out += piece;
    offset += piece;
    length -= piece;
  }
}

// The bytes of `sectors` sectors from `sector` (the fork's byte `offset`,
// `extent_bytes` left in its extent from there), from a window of `t`.
const uint8_t* BTreeReader::ReadAheadPiece(Tree& t, uint64_t offset, uint64_t sector, uint32_t sectors,
                                           uint64_t extent_bytes) {
  const uint32_t ss = access_.sector_size, size = t.info.node_size;
  if (t.windows.empty()) t.windows.resize(kReadAheadStreams);
  ++window_uses_;
  Window* fill = nullptr;
  bool onward = false;
  // The scan goes on after a window to continue has been found, because a later one may already
  // hold all the sectors. Failing that, the first window whose run this piece continues wins over
  // the least recently used one.
  for (Window& w : t.windows) {
    if (w.sectors != 0 && sector >= w.first && sector + sectors <= w.first + w.sectors) {
      w.last_use = window_uses_;
      return w.bytes.Get() + (sector - w.first) * ss;
    }
    if (!onward && w.sectors != 0 && sector >= w.first && sector - w.first < 2 * uint64_t{w.sectors}) {
      fill = &w;
      onward = true;
    }
    if (!onward && (fill == nullptr || w.last_use < fill->last_use)) fill = &w;
  }
  Window& w = *fill;
  // The upper limit of a fill, raised to the request when one piece is larger than a window's
  // normal size.
  const uint32_t most = std::max<uint32_t>(kReadAheadBytes / ss, sectors);
  // With 4096-byte nodes on 512-byte sectors, a continued run reads 8, 16, 32, 64 and then 128
  // sectors, where the limit holds it. A jump elsewhere starts again at 8.
  w.next = onward ? std::min<uint32_t>(most, std::max<uint32_t>(2 * w.next, sectors)) : sectors;
  // Bounds: the extent, the tree's nodes and, once its map is read, the
  // last node in use (never fewer than the sectors asked for).
  uint64_t want = std::min<uint64_t>(w.next, extent_bytes / ss);
  want = std::min<uint64_t>(want, (uint64_t{t.info.total_nodes} * size - offset) / ss);
  if (t.open && want > sectors) {
    const uint64_t first_node = offset / size;
    // Free nodes at the end of the range are cut off; free nodes between used ones are still read.
    // Example: from node 10, 64 sectors of 8-sector nodes reach node 17; if 16 and 17 are free,
    // `last` falls to 15 and 48 sectors remain.
    uint64_t last = (offset + want * ss - 1) / size;
    while (last > first_node && !t.info.node_map.Test(static_cast<uint32_t>(last))) --last;
    want = std::min<uint64_t>(want, ((last + 1) * size - offset) / ss);
  }
  const uint32_t n = static_cast<uint32_t>(std::max<uint64_t>(want, sectors));
  // Allocated at the full limit from the start, so the buffer need not grow as the run does.
  if (w.bytes.Size() < uint64_t{most} * ss) w.bytes.Allocate(uint64_t{most} * ss, ss);
  // Marks the window empty before its bytes are overwritten, so that if the read throws, no later
  // lookup matches half-filled data.
  w.sectors = 0;
  w.last_use = window_uses_;
  bool whole = false;
  if (n > sectors) {
    try {
      access_.read(sector, n, w.bytes.Get());
      whole = true;
    } catch (const Canceled&) {
      throw;
    } catch (const Common::Error&) {
      // Sectors past the ones asked for may be unreadable: those alone decide.
      w.next = sectors;
    }
  }
  // Either nothing extra was wanted or the longer read failed. An error here concerns the
  // requested sectors and goes to the caller.
  if (!whole) access_.read(sector, sectors, w.bytes.Get());
  w.first = sector;
  w.sectors = whole ? n : sectors;
  return w.bytes.Get();
}

// Makes the entry itself, because TreeOf would put a new id through KindOf, which knows only the
// three special files. An existing entry is reused with the new fork and rule.
void BTreeReader::OpenTreeOfFork(uint32_t id, const uint8_t* fork,
                                 std::function<void(const uint8_t* node, uint32_t node_size)> validate) {
  if (id < kFirstUserId || !validate) Fail(25, "Internal error: BTree metadata is corrupted");
  Tree* t = nullptr;
  for (auto& each : trees_)
    if (each->info.file_id == id) t = each.get();
  if (t == nullptr) {
    trees_.push_back(std::make_unique<Tree>());
    t = trees_.back().get();
    t->info.file_id = id;
  }
  std::memcpy(t->fork, fork, kForkRecordSize);
  t->validate = std::move(validate);
  OpenTree(id);
}

// Runs from a closed state: header checks, level buffers, header node, then map, each step relying
// on the values the one before has checked. Opening a tree again frees its level buffers, so nodes
// and records obtained earlier are no longer valid.
void BTreeReader::OpenTree(uint32_t id) {
  Tree& t = TreeOf(id);
  t.open = false;
  t.levels.clear();
  t.windows.clear();
  const uint8_t* fork = ForkOf(t);
  if (fork == nullptr) Fail(9, kExtentCorrupt);
  const ForkRecordView f(fork);
  const ExtentDescriptor first = f.extent(0);
  if (first.block_count == 0 || first.start_block <= access_.header_block ||
      first.start_block >= access_.total_blocks)
    Fail(10, kExtentCorrupt);

  // The descriptor and header record lie in the node's first 512 bytes.
  uint8_t head[kMinNodeSize];
  // The node size is still unknown here, so only the smallest possible node is read; the full node
  // follows once the size has been checked.
  ReadForkBytes(fork, id, kDataFork, 0, sizeof head, head);
  const NodeDescriptorView d(head);
  if (d.height() != 0 || d.backward_link() != 0 || d.kind() != kHeaderNode || d.record_count() != 3)
    Fail(11, kDescriptorCorrupt);
  const BTreeHeaderView h(head + kHeaderRecordOffset);
  BTreeFileInfo& info = t.info;
  info.node_size = h.node_size();
  info.total_nodes = h.total_nodes();
  info.free_nodes = h.free_nodes();
  info.tree_depth = h.tree_depth();
  info.root_node = h.root_node();
  info.first_leaf_node = h.first_leaf_node();
  info.last_leaf_node = h.last_leaf_node();
  info.attributes = h.attributes();
  info.max_key_length = h.max_key_length();
  info.key_compare_type = h.key_compare_type();
  std::memcpy(info.header_record, head + kHeaderRecordOffset, kHeaderRecordSize);
  // Everything later used as an index, size or loop bound is limited here. Free nodes must be
  // fewer than the total because the header node is itself in use, and a depth of 0 goes only with
  // a root of 0, which is an empty tree. The byte products are 64-bit to avoid wrapping.
  if (!IsNodeSize(info.node_size) || info.tree_depth > kMaxTreeDepth || info.total_nodes == 0 ||
      info.free_nodes >= info.total_nodes || d.forward_link() >= info.total_nodes ||
      info.root_node >= info.total_nodes || (info.tree_depth == 0) != (info.root_node == 0) ||
      info.first_leaf_node >= info.total_nodes || info.last_leaf_node >= info.total_nodes ||
      (info.attributes & kBigKeysAttribute) == 0 ||
      uint64_t{info.total_nodes} * info.node_size > f.logical_size() ||
      uint64_t{info.total_nodes} * info.node_size >
          uint64_t{access_.total_blocks} * access_.sectors_per_block * access_.sector_size)
    Fail(12, kDescriptorCorrupt);

  // One more than the depth, so a tree level is used directly as the index.
  t.levels.resize(info.tree_depth + 1);
  for (Level& l : t.levels) {
    l.bytes.Allocate(info.node_size, access_.sector_size);
    l.block.reset(new NodeBlock(info.node_size));
  }
  Level& level0 = t.levels[0];
  level0.block->SetBufferToFill(level0.bytes.Get());
  // The tree is not open yet, so a read-ahead fill is not trimmed by the node map, which is still
  // to be read.
  ReadNodeBytes(t, 0, level0.bytes.Get());
  Validate(t, level0.bytes.Get());
  level0.block->SetLoaded();
  level0.node = 0;

  // The node map: the header node's map record, then map nodes along the
  // forward links, no more of them than the node count needs, none twice.
  const uint32_t map_bytes = static_cast<uint32_t>((uint64_t{info.total_nodes} + 7) / 8);
  std::vector<uint8_t> map(map_bytes);
  uint32_t done = std::min<uint32_t>(map_bytes, HeaderNodeView(*level0.block).GetMapRecordLength());
  std::memcpy(map.data(), HeaderNodeView(*level0.block).GetMapRecord(), done);
  // Starts with the header node, whose own record is the first part of the map.
  std::vector<uint32_t> map_nodes{0};
  uint32_t link = level0.block->GetForwardLink();
  while (done < map_bytes) {
    if (link == 0 || link >= info.total_nodes) Fail(13, kDescriptorCorrupt);
    if (std::find(map_nodes.begin(), map_nodes.end(), link) != map_nodes.end()) Fail(14, kMapCorrupt);
    map_nodes.push_back(link);
    // The header node's bytes are about to be replaced by a map node.
    level0.node = 0xFFFFFFFFu;
    ReadNodeBytes(t, link, level0.bytes.Get());
    Validate(t, level0.bytes.Get());
    level0.block->SetLoaded();
    const NodeDescriptorView md(level0.bytes.Get());
    if (md.kind() != kMapNode || md.record_count() != 1) Fail(15, kDescriptorCorrupt);
    // The last map node may have room for more bits than there are nodes; the surplus is ignored.
    const uint32_t n = std::min<uint32_t>(map_bytes - done, MapNodeView(*level0.block).GetMapRecordLength());
    // A record that adds nothing would let the walk go on without progress.
    if (n == 0) Fail(16, kDescriptorCorrupt);
    std::memcpy(map.data() + done, MapNodeView(*level0.block).GetMapRecord(), n);
    done += n;
    link = md.forward_link();
  }
  info.node_map.Reset(info.total_nodes);
  // The highest bit of a byte stands for the lowest node: node 10 is byte 1, mask 0x20.
  for (uint32_t n = 0; n < info.total_nodes; ++n)
    if ((map[n >> 3] & (0x80u >> (n & 7))) != 0) info.node_map.Set(n);
  if (info.node_map.CountSet(0, info.total_nodes) != info.total_nodes - info.free_nodes) Fail(17, kMapCorrupt);
  // The header and map nodes occupy nodes of the tree too, so the map has to show each of them as
  // used.
  for (uint32_t n : map_nodes)
    if (!info.node_map.Test(n)) Fail(18, kMapCorrupt);
  t.open = true;
}

// Keeps one node per level, so a walk along the leaves leaves the index nodes above them in
// memory. The returned reference is to the level's shared block, whose contents change when
// another node is read at that level.
const NodeBlock& BTreeReader::GetNode(uint32_t id, uint32_t node, uint32_t level) {
  Tree& t = TreeOf(id);
  if (!t.open) Fail(19, "Internal error: BTree metadata is corrupted");
  if (level == 0 || level > t.info.tree_depth) Fail(20, kInvalidLevel);
  Level& l = t.levels[level];
  if (l.node == node) return *l.block;
  // Node 0 is the header and never part of the tree proper; a free node may hold stale bytes.
  if (node == 0 || node >= t.info.total_nodes || !t.info.node_map.Test(node)) Fail(21, kInvalidNode);
  l.node = 0xFFFFFFFFu;
  l.block->SetBufferToFill(l.bytes.Get());
  ReadNodeBytes(t, node, l.bytes.Get());
  Validate(t, l.bytes.Get());
  const NodeDescriptorView d(l.bytes.Get());
  // Ties the node to the place it was reached from. As a search asks for one level less at each
  // step, a damaged child pointer to a node of another height is refused.
  if (d.height() != level) Fail(22, kInvalidLevel);
  if (d.kind() != (level == 1 ? kLeafNode : kIndexNode)) Fail(23, kDescriptorCorrupt);
  l.block->SetLoaded();
  l.node = node;
  return *l.block;
}

// Negative, zero or positive as `a` sorts before, with or after `b`. For the catalog the order
// depends on the compare type in the tree's header, and a search with the wrong one could miss
// records that exist.
int64_t BTreeReader::CompareKeys(const Tree& t, const uint8_t* a, const uint8_t* b) const {
  switch (t.kind) {
    case TreeKind::kExtents: return CompareExtentsKeys(a, b);
    case TreeKind::kAttributes: return CompareAttributesKeys(a, b);
    case TreeKind::kCatalog: break;
  }
  return t.info.key_compare_type == kBinaryCompare ? CompareCatalogKeysBinary(a, b)
                                                   : CompareCatalogKeysCaseInsensitive(a, b);
}

// Descends one level per round and returns false when the key is absent; damage met on the way is
// raised by GetNode. `found` is written only on a match.
bool BTreeReader::FindRecord(uint32_t id, const uint8_t* key, FoundRecord& found) {
  Tree& t = TreeOf(id);
  // A tree with its own rule is refused because CompareKeys has no order for its keys.
  if (!t.open || t.validate) Fail(24, "Internal error: BTree metadata is corrupted");
  if (t.info.tree_depth == 0) return false;
  uint32_t node = t.info.root_node;
  for (uint32_t level = t.info.tree_depth; level >= 1; --level) {
    const NodeBlock& block = GetNode(id, node, level);
    const uint16_t count = block.GetRecordCount();
    if (level == 1) {
      for (uint16_t i = 0; i < count; ++i) {
        const int64_t c = CompareKeys(t, block.GetRecord(i), key);
        if (c == 0) {
          found = {node, i, &block};
          return true;
        }
        // Leaf keys ascend, so the first greater one proves that the key is absent.
        if (c > 0) return false;
      }
      return false;
    }
    // The last index record whose key is not greater than the sought key.
    int32_t pick = -1;
    // With index keys 10, 20 and 30, a search for 25 picks the record of 20, whose child covers
    // keys from 20 up to 30. A key below 10 picks nothing and is in no leaf.
    for (uint16_t i = 0; i < count && CompareKeys(t, block.GetRecord(i), key) <= 0; ++i) pick = i;
    if (pick < 0) return false;
    const uint8_t* record = block.GetRecord(static_cast<uint16_t>(pick));
    // An index record is its key, padded, followed by the child's node number as a big-endian
    // 32-bit value.
    node = Common::Be32(record + PaddedKeySize(record));
  }
  return false;
}

}  // namespace hfsplus
}  // namespace resizer
