// The HFS+ processor's reading path of its B-trees: header check and node map, fork mapping through the extents overflow file, node reads and key search.
#pragma once

#include "engine/bitmap.h"
#include "engine/buffers.h"
#include "fs/hfsplus/structures/hfsplus_keys.h"
#include "fs/hfsplus/structures/hfsplus_node_block.h"
#include "fs/hfsplus/volume/hfsplus_volume_sectors.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace resizer {
namespace hfsplus {

// Where the volume's blocks are and how to read its sectors (`read` into a
// sector-aligned buffer).
struct VolumeAccess : VolumeSectors {
  uint32_t header_block = 0;  // no extent of a special file may start at or before it
};

// The description of one tree, filled from its header node.
struct BTreeFileInfo {
  uint8_t header_record[kHeaderRecordSize] = {};
  uint32_t file_id = 0;
  uint32_t node_size = 0;
  uint32_t total_nodes = 0;
  uint32_t free_nodes = 0;
  uint32_t tree_depth = 0;
  uint32_t root_node = 0;
  uint32_t first_leaf_node = 0;
  uint32_t last_leaf_node = 0;
  uint32_t attributes = 0;
  uint32_t max_key_length = 0;
  uint8_t key_compare_type = 0;
  Bitmap node_map;  // bit n: node n in use
};

// Where a search stopped: the leaf node, its record index and the node's bytes.
struct FoundRecord {
  uint32_t node = 0;
  uint16_t index = 0;
  const NodeBlock* block = nullptr;  // valid until the next read of that level
};

// Reads the extents overflow tree and one further tree (catalog or attributes)
// of a volume. Every node passes ValidateNode before anything reads it. All
// failures are the internal error 0x70001 with the texts below. Not safe for
// concurrent use.
class BTreeReader {
 public:
  // While one lives, each tree's node reads go through a few windows of
  // sectors read ahead (kReadAheadStreams, at most kReadAheadBytes each):
  // a walk in key order reads a tree's nodes in a few runs rising on disk
  // (the leaves split off one region, those split off another, the index
  // nodes), each run through its own window. A node no window holds is read
  // into the window whose run it continues (it lies in that window or
  // within the window's length past it), which then reads twice as far as
  // last time, or else into the window least recently used, which starts
  // again at one node: nodes read out of disk order are read one by one,
  // as without it. A fill stays inside the node's fork extent and ends at
  // the last node in use (the map once the tree is open); one that fails
  // is read again for the node alone, so an unreadable sector outside the
  // nodes asked for fails nothing. Its end drops every window and the node
  // each level holds: reads after it see the volume as it is then.
  // NOTE: nothing may write the volume while one lives (the windows would
  // hand out the bytes from before the write): it is meant for read-only
  // passes such as the full check, which ends before a resize's first write.
  class ReadAhead {
   public:
    explicit ReadAhead(BTreeReader& reader);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

   private:
    BTreeReader& reader_;
    bool outer_;
  };
  static constexpr uint32_t kReadAheadStreams = 4;
  static constexpr uint32_t kReadAheadBytes = 64u << 10;

  // `forks` gives the 80-byte fork record of a special file id (null for none).
  BTreeReader(VolumeAccess access, std::function<const uint8_t*(uint32_t id)> forks);
  ~BTreeReader();

  // Reads the header node of file `id` (3 extents overflow, 4 catalog, 8
  // attributes) and its node map. "BTree node descriptor is corrupted" for a
  // header out of bounds (among them more nodes than the fork or the volume
  // holds, so the map never outgrows the volume) or a map-node chain that
  // ends early; "BTree map is corrupted" for a map that disagrees with the
  // free count or links a map node twice. The walk reads no more map nodes
  // than the node count needs.
  void OpenTree(uint32_t id);
  // Opens the tree of a file the catalog names (the hot-files tree) through
  // its data fork (80 bytes, copied), with its own rule for index and leaf
  // nodes: `validate` is called on every node after the structural checks of
  // the header and map nodes, and must refuse what it cannot read. GetNode
  // then serves it as any tree; FindRecord refuses it.
  void OpenTreeOfFork(uint32_t id, const uint8_t* fork,
                      std::function<void(const uint8_t* node, uint32_t node_size)> validate);
  const BTreeFileInfo& tree(uint32_t id) const;
  bool IsOpen(uint32_t id) const;

  // The volume block and sector of the block `file_block` of a fork, and
  // the blocks left in its extent from there. Past the fork record the
  // extents overflow file is searched for the exact key (file id, fork
  // type, start block): anything else is "Extents overflow file is corrupted".
  struct Mapping {
    uint32_t volume_block;
    uint32_t blocks_left;
  };
  Mapping MapForkBlock(const uint8_t* fork, uint32_t file_id, uint8_t fork_type, uint32_t file_block);
  // Reads `length` bytes at `offset` of a fork into `out`, extent piece by extent piece.
  void ReadForkBytes(const uint8_t* fork, uint32_t file_id, uint8_t fork_type, uint64_t offset, uint32_t length,
                     uint8_t* out);

  // Node `node` of tree `id`, read, validated and held in the buffer of
  // `level` (1 = leaves; 0 for header and map nodes). The node must be in use
  // in the map ("Invalid node number").
  const NodeBlock& GetNode(uint32_t id, uint32_t node, uint32_t level);

  // Searches tree `id` for the record whose key equals `key` (as stored).
  bool FindRecord(uint32_t id, const uint8_t* key, FoundRecord& found);

 private:
  struct Tree;
  Tree& TreeOf(uint32_t id);
  const Tree& TreeOf(uint32_t id) const;
  struct Window;
  // Node `node` of `t` into `out`, through its windows while a ReadAhead lives.
  void ReadNodeBytes(Tree& t, uint32_t node, uint8_t* out);
  const uint8_t* ReadAheadPiece(Tree& t, uint64_t offset, uint64_t sector, uint32_t sectors, uint64_t extent_bytes);
  void DropReadAhead();
  void Validate(const Tree& t, const uint8_t* node) const;
  const uint8_t* ForkOf(const Tree& t) const;
  int64_t CompareKeys(const Tree& t, const uint8_t* a, const uint8_t* b) const;

  VolumeAccess access_;
  std::function<const uint8_t*(uint32_t)> forks_;
  std::vector<std::unique_ptr<Tree>> trees_;
  AlignedBuffer scratch_;
  bool read_ahead_ = false;
  uint64_t window_uses_ = 0;  // the clock of the windows' last use
};

}  // namespace hfsplus
}  // namespace resizer
