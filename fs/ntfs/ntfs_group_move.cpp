// Copy stage of an NTFS resize to larger clusters: the groups read in batches, and the recognition of this library's own boot images and their installation into the moved boot clusters.
#include "fs/ntfs/ntfs_group_move.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace resizer {

namespace {

// Copies cluster groups in table order into destination clusters `ratio` times the source size.
// MoveClusterGroups loops over GroupBatches::Next, which puts carried groups back in front, reads
// and decompresses new ones, overlays the boot image and holds back the read-ahead. The position
// between calls lives in done_ and carry_, so batches must be taken in sequence. The
// BootCodeChoice made beforehand decides whether Next rewrites the leading groups. ZeroStayHoles
// works from the StayPlan alone.
constexpr unsigned kSiteFile = 0x60100045;
constexpr size_t kJumpAndOem = 11;       // bytes 0 to 10 come from the image
constexpr size_t kParameterBlockEnd = 84;  // bytes 11 to 83 stay the volume's

// True when the boot area holds `image` outside the parameter block.
bool HoldsImage(const ntfs::BootImage& image, const uint8_t* area, size_t bytes) {
  // An image longer than the parameter block keeps the length subtraction below from wrapping, and
  // the last test keeps memcmp inside the boot area.
  if (image.bytes == nullptr || image.length <= kParameterBlockEnd || bytes < image.length) return false;
  return std::memcmp(area, image.bytes, kJumpAndOem) == 0 &&
         std::memcmp(area + kParameterBlockEnd, image.bytes + kParameterBlockEnd,
                     image.length - kParameterBlockEnd) == 0;
}

}  // namespace

// Every early return hands back the default choice, whose boot_limit of 0 makes Next skip the
// installation.
BootCodeChoice ChooseBootCode(const BootCodeVolume& v, const uint8_t* boot_area, size_t boot_bytes) {
  BootCodeChoice choice;
  if (v.bytes_per_sector == 0) return choice;
  // With 512-byte sectors a 4096-byte index record gives 8: going from 8 to 16 sectors per cluster
  // passes the next test, staying at 8 does not.
  const uint32_t idx = v.index_record_bytes / v.bytes_per_sector;
  if (!(v.source_sectors_per_cluster <= idx && idx < v.destination_sectors_per_cluster)) return choice;
  if (uint64_t{v.source_sectors_per_cluster} * v.source_boot_clusters < 2) return choice;
  // Not zero, because the index test above requires at least one sector per destination cluster,
  // so it can divide below. The fit test rounds up: 8192 bytes in 4096-byte clusters give 8191 /
  // 4096 = 1, which rejects a single boot cluster.
  const uint64_t cluster_bytes = uint64_t{v.bytes_per_sector} * v.destination_sectors_per_cluster;
  for (ntfs::BootImage image : {ntfs::LoaderBootImage(), ntfs::ManagerBootImage()}) {
    // The image must fit the destination's boot clusters.
    if ((image.length - 1) / cluster_bytes >= v.destination_boot_clusters) continue;
    if (!HoldsImage(image, boot_area, boot_bytes)) continue;
    choice.image = image;
    // Covers all boot clusters, not just those the image fills, so that InstallBootCode also
    // zeroes the tail.
    choice.boot_limit = v.destination_boot_clusters;
    return choice;
  }
  return choice;
}

void InstallBootCode(const BootCodeChoice& choice, uint8_t* data, uint32_t first, uint32_t groups,
                     size_t cluster_bytes) {
  if (choice.image.bytes == nullptr || groups == 0) return;
  const size_t total = size_t{groups} * cluster_bytes;
  const size_t off = size_t{first} * cluster_bytes;
  const size_t length = choice.image.length;
  // Image bytes that fall into this batch. With 4096-byte clusters, an 8192-byte image, first 1
  // and 3 groups, off is 4096 and len 4096; the other 8192 bytes are zeroed.
  size_t len = off < length ? std::min(length - off, total) : 0;
  size_t at = 0;
  if (first == 0 && len >= kParameterBlockEnd) {
    std::memcpy(data, choice.image.bytes, kJumpAndOem);
    at = kParameterBlockEnd;
  }
  if (len > at) std::memcpy(data + at, choice.image.bytes + off + at, len - at);
  std::memset(data + len, 0, total - len);
}

// Keeps references to groups, placement, io and boot, so all four must outlive this object.
GroupBatches::GroupBatches(ClusterGroups& groups, const GroupPlacement& placement, GroupMoveIo& io,
                           const BootCodeChoice& boot, uint32_t bytes_per_sector)
    : groups_(groups),
      placement_(placement),
      io_(io),
      boot_(boot),
      bytes_per_sector_(bytes_per_sector),
      group_bytes_(size_t{bytes_per_sector} * groups.Geometry().destination_sectors_per_cluster),
      spans_(groups.HasDecompressionMap() && groups.MethodTable()[2] == 2) {}

uint32_t GroupBatches::BatchFor(size_t buffer_bytes) const {
  // Each group is charged its data plus 4 bytes per source cluster number. The minimum wins over
  // the requested size: 1 MiB with 65536-byte groups and ratio 16 gives 15, so 64 plus the
  // read-ahead is used and the buffer exceeds 1 MiB.
  const uint32_t r = groups_.Geometry().ratio;
  return static_cast<uint32_t>(
      std::max<size_t>(buffer_bytes / (group_bytes_ + 4 * size_t{r}), 64 + size_t{placement_.ReadAhead()}));
}

uint32_t GroupBatches::Next(uint32_t room, uint8_t* data, uint32_t* destinations) {
  const uint32_t r = groups_.Geometry().ratio;
  const size_t C = group_bytes_;
  const uint32_t count = groups_.Groups();
  const uint32_t ahead = placement_.ReadAhead();
  if (room <= carry_) ThrowInternalError(6, kSiteFile, "Internal error: less data then gap size");
  // The groups read ahead last time come first.
  if (carry_ > 0) {
    std::memcpy(data, carry_data_.Get(), size_t{carry_} * C);
    std::memcpy(destinations, carry_destinations_.data(), carry_ * sizeof(uint32_t));
  }
  const uint32_t done = done_, carry = carry_;
  // At least 1 after the check above. If the cut would fall before a group of method code 2, n
  // shrinks until the next batch starts at code 1: with n 8 and the nearest code 1 at done + 6, n
  // becomes 6.
  uint32_t n = room - carry;
  if (n >= count - done) {
    n = count - done;
  } else if (spans_ && groups_.MethodCode(done + n) == 2) {
    while (n > 0 && groups_.MethodCode(done + n) != 1) --n;
    if (n == 0) ThrowInternalError(1, kSiteFile, "Internal error: decompression span larger than the buffer");
  }
  if (sources_.size() < size_t{n} * r) sources_.resize(size_t{n} * r);
  for (uint32_t s = 0; s < n * r; ++s) {
    uint32_t v = groups_.Slot(done * r + s);
    // A slot without a rank still takes an entry, so each group keeps its full r clusters in the
    // buffer.
    sources_[s] = ClusterSlotArray::IsRank(v) ? groups_.GetClusterOfRank(v) : kNoBlock32;
  }
  uint8_t* at = data + size_t{carry} * C;
  io_.ReadClusters(sources_.data(), n * r, at);
  for (uint32_t i = 0; i < n; ++i) destinations[carry + i] = placement_.GroupDestination(done + i);
  // Only the newly read groups; carried ones were decompressed in their own batch. This precedes
  // the boot installation, which needs the final group contents.
  groups_.DecompressGroups(at, done, n, C, bytes_per_sector_);
  if (done < boot_.boot_limit) {
    uint32_t k = std::min(boot_.boot_limit - done, n);
    for (uint32_t j = 0; j < k; ++j) {
      // InstallBootCode takes the group index as the offset into the image, so boot group i must
      // go to destination cluster i.
      if (destinations[carry + j] != done + j) {
        ThrowInternalError(2, kSiteFile, "Internal error: boot code incorrectly relocated");
      }
    }
    InstallBootCode(boot_, at, done, k, C);
  }
  done_ = done + n;
  uint32_t w = n + carry;
  // Nothing is held back once the last group is read, so the final batch hands out everything.
  carry_ = done_ < count ? ahead : 0;
  if (w < carry_) ThrowInternalError(3, kSiteFile, "Internal error: less data then gap size");
  w -= carry_;
  if (carry_ > 0) {
    if (carry_data_.Size() < size_t{carry_} * C) carry_data_ = AlignedBuffer(size_t{carry_} * C, bytes_per_sector_);
    std::memcpy(carry_data_.Get(), data + size_t{w} * C, size_t{carry_} * C);
    carry_destinations_.assign(destinations + w, destinations + w + carry_);
  }
  // Can be 0 when a first batch shortened for a span holds exactly the read-ahead; only Done()
  // tells the end.
  return w;
}

uint64_t MoveClusterGroups(ClusterGroups& groups, const GroupPlacement& placement, GroupMoveIo& io,
                           const BootCodeChoice& boot, size_t buffer_bytes, uint32_t bytes_per_sector) {
  GroupBatches batches(groups, placement, io, boot, bytes_per_sector);
  const uint32_t batch = batches.BatchFor(buffer_bytes);
  AlignedBuffer buffer(size_t{batch} * batches.GroupBytes(), bytes_per_sector);  // sector reads and writes need it aligned
  std::vector<uint32_t> destinations(batch);
  const uint32_t spc = groups.Geometry().destination_sectors_per_cluster;
  uint64_t written = 0;
  while (!batches.Done()) {
    const uint32_t w = batches.Next(batch, buffer.Get(), destinations.data());
    io.WriteGroups(destinations.data(), w, buffer.Get());
    written += uint64_t{w} * spc;
  }
  return written;
}

uint64_t ZeroStayHoles(const StayPlan& plan, uint32_t ratio, uint32_t source_sectors_per_cluster,
                       uint32_t bytes_per_sector, const SectorWriter& write) {
  const uint32_t holes = plan.HasStays() ? plan.HoleCount() : 0;
  if (holes == 0) return 0;
  const Bitmap& bits = plan.StayHoles();
  // Two neighbouring groups with at least one used cluster each can join at most ratio - 1 holes
  // on either side of their border: 6 for ratio 4.
  const uint32_t max_run = std::min(holes, 2 * ratio - 2);
  const size_t zero_bytes = size_t{max_run} * source_sectors_per_cluster * bytes_per_sector;
  AlignedBuffer zeros(zero_bytes, bytes_per_sector);
  std::memset(zeros.Get(), 0, zero_bytes);
  uint64_t written = 0;
  uint32_t base = 0;
  // Each run of consecutive stay clusters [p, e) owns the hole bits [base, limit).
  for (uint32_t p = plan.NextStay(0); p != kBitNotFound; p = plan.NextStay(p)) {
    const uint32_t e = plan.NextMoving(p + 1);
    const uint64_t limit = base + uint64_t{ratio} * (e - p);
    if (limit > bits.End()) ThrowInternalError(4, kSiteFile, "Internal error: too many continuous sparse blocks");
    for (uint32_t i = bits.FindNextSet(base, static_cast<uint32_t>(limit)); i != kBitNotFound;) {
      uint32_t j = bits.FindNthClear(i + 1, 0, static_cast<uint32_t>(limit));
      if (j == kBitNotFound) j = static_cast<uint32_t>(limit);
      if (j - i > max_run) ThrowInternalError(5, kSiteFile, "Internal error: too many continuous sparse blocks");
      // Hole bits are packed over stay clusters only, so base maps them back. With ratio 4, p 10,
      // base 20 and bit 22, the source cluster is 40 + 2 = 42, or sector 336 at 8 sectors per
      // cluster.
      const uint64_t sector = uint64_t{source_sectors_per_cluster} * (uint64_t{ratio} * p + i - base);
      write(sector, (j - i) * source_sectors_per_cluster, zeros.Get());
      written += uint64_t{j - i} * source_sectors_per_cluster;
      if (j >= limit) break;
      i = bits.FindNextSet(j + 1, static_cast<uint32_t>(limit));
    }
    base = static_cast<uint32_t>(limit);
    // The loop step searches from p, so this moves it past the finished run.
    p = e;
  }
  return written;
}

}  // namespace resizer
