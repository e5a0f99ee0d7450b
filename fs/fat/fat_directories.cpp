// FatDirectories: the reads and writes of a FAT volume's directory clusters and fixed root.
#include "fs/fat/fat_directories.h"

#include "fs/fat/fat_volume.h"

namespace resizer {

namespace {

// Calls `transfer(first sector, sectors, byte offset)` for each run of
// consecutive cluster indexes of `clusters`.
template <typename Transfer>
void ForEachClusterRun(const std::vector<uint32_t>& clusters, uint64_t data_start, uint32_t spc, size_t cluster_bytes,
                       Transfer transfer) {
  // With 4 sectors per cluster, indexes 5, 6, 7, 20 give two calls: 12 sectors at data_start + 20
  // for byte 0, then 4 sectors at data_start + 80 for byte 3 * cluster_bytes. An empty list makes
  // no call.
  for (size_t i = 0; i < clusters.size();) {
    size_t n = 1;
    while (i + n < clusters.size() && clusters[i + n] == clusters[i] + n) ++n;
    transfer(data_start + uint64_t{clusters[i]} * spc, static_cast<uint32_t>(n * spc), i * cluster_bytes);
    i += n;
  }
}

}  // namespace

// The bytes follow the list's order, not the disk's, so `data` must hold clusters.size() whole
// clusters; a step backwards in the list just starts another request.
void FatDirectories::ReadClusters(const std::vector<uint32_t>& clusters, uint8_t* data) {
  const uint32_t spc = volume_.cluster_sectors();
  ForEachClusterRun(clusters, volume_.geometry().data_start, spc, size_t{volume_.sector_size()} * spc,
                    [&](uint64_t sector, uint32_t count, size_t at) {
                      volume_.ReadDataSectors(sector, count, data + at);
                    });
}

void FatDirectories::WriteClusters(const std::vector<uint32_t>& clusters, const uint8_t* data) {
  const uint32_t spc = volume_.cluster_sectors();
  ForEachClusterRun(clusters, volume_.geometry().data_start, spc, size_t{volume_.sector_size()} * spc,
                    [&](uint64_t sector, uint32_t count, size_t at) {
                      volume_.WriteSectors(sector, count, data + at);
                    });
}

// The fixed root ends where the data area starts, which gives its first sector; `data` must hold
// all root_sectors sectors.
void FatDirectories::WriteFixedRoot(const uint8_t* data) {
  const fat::FatGeometry& g = volume_.geometry();
  volume_.WriteSectors(g.data_start - g.root_sectors, g.root_sectors, data);
}

}  // namespace resizer
