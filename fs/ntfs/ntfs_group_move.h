// Copy stage of an NTFS resize to larger clusters: the groups in batches, and the choice and installation of the boot code when the root's index records become smaller than the new cluster.
#pragma once

#include "engine/buffers.h"
#include "fs/ntfs/ntfs_boot_image.h"
#include "fs/ntfs/ntfs_cluster_groups.h"
#include "fs/ntfs/ntfs_cluster_groups_order.h"
#include "fs/ntfs/ntfs_destination_shift.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace resizer {

// What the copy does with the boot file's clusters.
struct BootCodeChoice {
  ntfs::BootImage image{nullptr, 0};  // the image to install, or none
  uint32_t boot_limit = 0;            // destination boot clusters replaced (0: copied unchanged)
};

// The volume facts the choice needs.
struct BootCodeVolume {
  uint32_t bytes_per_sector = 512;
  uint32_t index_record_bytes = 4096;  // of the root directory's $I30 index
  uint32_t source_sectors_per_cluster = 1;
  uint32_t destination_sectors_per_cluster = 1;
  uint32_t source_boot_clusters = 0;
  uint32_t destination_boot_clusters = 0;
};

// Chooses the boot code of the destination. Only when the root's index
// records are at least the source cluster and smaller than the destination
// cluster, the source boot file has at least two sectors, and the volume's
// boot area (`boot_area`, its first `boot_bytes` bytes) holds one of this
// library's own boot images unchanged (bytes 0 to 10 and 84 to the image's
// end; 11 to 83 are the volume's parameter block) is that image installed
// again; any other boot code is copied unchanged.
BootCodeChoice ChooseBootCode(const BootCodeVolume& volume, const uint8_t* boot_area, size_t boot_bytes);

// Writes the chosen image over `groups` boot groups read into `data`
// (destination cluster `cluster_bytes` each), the first being boot group
// `first`: bytes 0 to 10 and 84 to the image's end from the image, 11 to 83
// kept from the volume, the rest of the boot clusters zeroed.
void InstallBootCode(const BootCodeChoice& choice, uint8_t* data, uint32_t first, uint32_t groups,
                     size_t cluster_bytes);

// Reads and writes of the copy. Source clusters are the source's cluster
// size each; destination clusters r times that.
class GroupMoveIo {
 public:
  virtual ~GroupMoveIo() = default;
  // Reads `count` source clusters one after the other into `data`; a
  // cluster number 0xFFFFFFFF reads as zeros.
  virtual void ReadClusters(const uint32_t* clusters, uint32_t count, uint8_t* data) = 0;
  // Writes `count` destination clusters, cluster destinations[i] from
  // data + i x the destination cluster size.
  virtual void WriteGroups(const uint32_t* destinations, uint32_t count, const uint8_t* data) = 0;
};

// The copy of the groups in table order, one batch at a time: each batch
// is the groups read ahead by the batch before, then groups read now, their
// marked compression units decompressed and the boot code installed into
// the boot groups when `boot` says so; all but the last ReadAhead() groups
// are to be written before the next batch is read, those go with it. A
// decompression span never straddles two batches. MoveClusterGroups writes
// the batches through a GroupMoveIo; the resize hands them to the engine's
// block mover. Not safe for concurrent use.
class GroupBatches {
 public:
  // `io` serves the reads; `bytes_per_sector` is the source's sector size.
  GroupBatches(ClusterGroups& groups, const GroupPlacement& placement, GroupMoveIo& io, const BootCodeChoice& boot,
               uint32_t bytes_per_sector);
  // The groups of a batch of about `buffer_bytes`: at least 64 plus the read-ahead.
  uint32_t BatchFor(size_t buffer_bytes) const;
  // Bytes of one group (one destination cluster).
  size_t GroupBytes() const { return group_bytes_; }
  // Every group read and handed out.
  bool Done() const { return done_ == groups_.Groups() && carry_ == 0; }
  // Fills `data` (`room` groups of GroupBytes) and `destinations` with the
  // next batch and returns how many of its groups are to be written now;
  // the rest, up to ReadAhead(), come first in the next batch. "Internal
  // error: decompression span larger than the buffer" when a span cannot
  // fit, "Internal error: less data then gap size" when a batch holds fewer
  // groups than the read-ahead.
  uint32_t Next(uint32_t room, uint8_t* data, uint32_t* destinations);

 private:
  ClusterGroups& groups_;
  const GroupPlacement& placement_;
  GroupMoveIo& io_;
  const BootCodeChoice& boot_;
  uint32_t bytes_per_sector_;
  size_t group_bytes_;
  bool spans_;
  uint32_t done_ = 0;   // groups read
  uint32_t carry_ = 0;  // groups read and not yet handed out
  std::vector<uint32_t> sources_;
  AlignedBuffer carry_data_;
  std::vector<uint32_t> carry_destinations_;
};

// Copies every group of `groups` in table order to its destination from
// `placement` (GroupBatches), through one buffer of about `buffer_bytes`,
// each batch written through `io` before the next is read. Returns the
// destination sectors written.
uint64_t MoveClusterGroups(ClusterGroups& groups, const GroupPlacement& placement, GroupMoveIo& io,
                           const BootCodeChoice& boot, size_t buffer_bytes, uint32_t bytes_per_sector);

// After the move: zeroes on the destination the hole slots of the groups
// that stayed in place (source clusters there belong to other files or are
// free), in runs of consecutive holes of at most 2 r - 2 source clusters, each
// with one call of `write`(destination sector, sectors, zeros). "Internal
// error: too many continuous sparse blocks" for a longer run. Returns the
// sectors written.
using SectorWriter = std::function<void(uint64_t sector, uint32_t count, const uint8_t* data)>;
uint64_t ZeroStayHoles(const StayPlan& plan, uint32_t ratio, uint32_t source_sectors_per_cluster,
                       uint32_t bytes_per_sector, const SectorWriter& write);

}  // namespace resizer
