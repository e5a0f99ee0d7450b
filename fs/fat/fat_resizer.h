// FatResizer: a FAT copy or resize from a read-only source layout into a planned destination, one phase per file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/bitmap.h"
#include "engine/number_array.h"
#include "fs/fat/fat_block_places.h"
#include "fs/fat/fat_destination_layout.h"
#include "fs/fat/fat_processor.h"

namespace resizer {

// ---------------------------------------------------------------------------
// FatResizer
//
// Writes the destination volume `new_volume` (planned by CalculateParameters)
// from the source `old_volume`. The source is read only: its layout through
// `old_volume` (const), its blocks through `blocks`, the source's hand-out
// (fat_block_reader.h: a reader of the resize's own over a plain volume,
// which keeps the numbering and the pass's state outside the source
// processor; a merge's hand-out over its volumes' readers). The destination is the writable layout: its used
// clusters, FAT table and positions are the resizer's output. Nothing of the
// destination is handed to the source but a const view for range states.
//
// The phases are listed in fat_resize.cpp. An error leaves the destination
// partly written: the caller discards it. Not safe for concurrent use.
// ---------------------------------------------------------------------------
class FatResizer {
 public:
  FatResizer(const FATProcessor& old_volume, FatBlockHandOut& blocks, FATProcessor& new_volume);

  // Runs every phase in order.
  void Run();

 private:
  // Phases (one file each, fat_resize_<phase>.cpp).
  void PrepareBootArea();    // fat_resize_boot.cpp
  void ClassifyClusters();   // fat_resize_classify.cpp
  void StartMaps();          // fat_resize_relocate.cpp
  void PlaceAndCopy();       // fat_resize_relocate.cpp, batches in fat_resize_plan.cpp and fat_resize_copy.cpp
  void CountUsedClusters();  // fat_resize_table.cpp
  void BuildTable();         // fat_resize_table.cpp
  void TranslatePositions();  // fat_resize_boot.cpp
  void WriteMetadata();       // fat_resize_boot.cpp
  void FixBootSectorCopies();  // fat_resize_boot.cpp

  // ---- the batches of PlaceAndCopy ----
  // A batch of the interleaved plan-and-copy and the root's place in its
  // list: up to `capacity` list entries of `unit` bytes, q of them per
  // destination cluster. The list is the resizer's, reused by every batch;
  // the data of a copy batch lies in the engine mover's part (`data`).
  struct Batch {
    std::vector<uint32_t> list;
    uint8_t* data = nullptr;
    uint32_t capacity = 0;     // list entries (a multiple of q)
    uint32_t q = 1;            // list entries per destination cluster
    size_t unit = 0;           // bytes per list entry
    uint64_t root_length = 0;  // list entries of the root moved as a unit
    // The list position of the root's first entry while the root's entries
    // are in the list (below 0 once the list's front moved past it).
    std::optional<int64_t> root_pos;
    bool InRoot(uint32_t j) const {
      return root_pos.has_value() && int64_t{j} >= *root_pos && int64_t{j} < *root_pos + static_cast<int64_t>(root_length);
    }
  };
  // Where a pass stands between batches: the phase, the entries carried at
  // the list's front, the destination cluster cursor of the plan.
  struct PassCursor {
    int phase = 0;
    uint32_t carried = 0;
    uint32_t p = 0;
    bool wrapped = false;
  };
  // Sizes the batch (the list, and the mover's room for a copy).
  void SetUpBatch(Batch& b) const;
  // The next batch of the pass: the carried entries and the blocks handed
  // out after them; false once every phase is done. `fresh` gets where the
  // entries handed out now start.
  bool NextBatch(Batch& b, PassCursor& c, uint32_t& n, uint32_t& fresh);
  // Moves the entries from `end` to `n` to the list's front (and the root's place with them).
  void CarryTail(Batch& b, PassCursor& c, uint32_t n, uint32_t end);
  // Pass 0: chooses the destination cluster of every list entry from the
  // cluster cursor `p` on; returns the number of entries placed (a batch stops
  // where no cluster is free without unread source data under it).
  uint32_t PlanBatch(Batch& b, uint32_t n, uint32_t& p, bool& wrapped);
  // Pass 1: the number of entries that may be written now (a cluster still
  // holding unread source data ends the batch).
  uint32_t CopyableEntries(const Batch& b, uint32_t n) const;
  // Pass 1, one call of the engine mover's assembler: the batches read
  // (directories converted) into `data` until some may be written; gives
  // the destination clusters to write (the fixed root's data handed to the
  // destination apart) and holds the rest.
  uint32_t AssembleBatch(Batch& b, PassCursor& c, uint8_t* data, uint64_t* clusters, uint32_t& held);
  // Pass 1: where the destination cluster of list entry j goes: a cluster,
  // the fixed root's start, or the rest of the fixed root after it.
  struct Target {
    enum class Place { Cluster, FixedRoot, RootRest };
    Place place = Place::Cluster;
    uint32_t cluster = 0;  // Place::Cluster
  };
  Target TargetOf(const Batch& b, uint32_t j) const;
  // Pass 1: the destination place of the `end` first entries' clusters
  // written to `clusters` in order, the fixed root's given to the
  // destination and taken out of `data`; the clusters to write.
  uint32_t TargetsOf(const Batch& b, uint32_t end, uint8_t* data, uint64_t* clusters);
  // Marks the exact blocks (those that keep their place) placed in this pass.
  void MapExactBlocks(int pass);
  // One pass over the source's blocks (0: plan, 1: copy through the engine's block mover).
  void RunPass(int pass, Batch& b);

  // The destination cluster planned for block-list entry j (a block or the
  // root's list position); none when not placed or in the fixed root.
  std::optional<uint32_t> PlannedCluster(const Batch& b, uint32_t j) const;
  // The absolute sector of destination cluster `cluster`.
  uint64_t SectorOf(uint64_t cluster) const;
  // True when the source still has unread data under destination cluster `cluster`.
  bool UnreadUnder(uint32_t cluster) const;

  const FATProcessor& old_;
  FatBlockHandOut* blocks_;  // the source's hand-out (not owned)
  FATProcessor& new_;
  // The destination's writable layout: everything the phases write of it
  // but its sectors.
  FatDestinationLayout dest_;
  // Per destination cluster: bad source sectors under it (a resize on one disk).
  Bitmap bad_;

  // Settled by the first phases.
  uint32_t spc_ = 1;             // destination sectors per cluster
  bool same_disk_ = false;       // source and destination on one disk
  bool exact_ = false;           // some blocks keep their place
  bool unconstrained_ = true;    // the destination never needs a cluster under unread source data
  bool clustered_root_ = false;  // the destination's root lies in clusters
  // The block map (one place per source block) and the root map: the
  // clusters of a root kept in clusters, in order.
  FatBlockPlaces map_;
  NumberArray root_map_;
  // The clusters taken before the plan (exact and bad ones): the copy pass
  // restarts the source against the same state, so it hands out the same
  // sequence of blocks.
  Bitmap taken_before_;
  uint32_t root_clusters_ = 0;  // root clusters planned so far
};

}  // namespace resizer
