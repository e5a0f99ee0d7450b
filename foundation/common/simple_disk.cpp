// Base behaviour of the sector-device interface: geometry fields and the safe defaults of its optional requests.
#include <orvik/simple_disk.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace Fdisk {
namespace {

constexpr unsigned kSiteFile = 0x30200001;

constexpr uint64_t kRangeBounceBytes = 1u << 20;  // largest piece ReadRange reads at once
constexpr size_t kRangeBounceAlignment = 4096;     // suits direct I/O devices

Common::Error Unsupported(unsigned site) {
  return Common::Error(site, kSiteFile, 0x70001, "Internal error: unsupported operation");
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace

SimpleDisk::SimpleDisk() {
  locus_.sector = 63;
  locus_.head = 15;
  locus_.cylinder = 0;
}

SimpleDisk::~SimpleDisk() = default;

uint32_t SimpleDisk::GetSectorSize() const { return sector_size_; }

uint64_t SimpleDisk::GetSectorCount() const { return sector_count_; }

Locus& SimpleDisk::GetLocus() { return locus_; }

int32_t SimpleDisk::OpEx(DiskOp, uint64_t, void*, uint64_t) { return 0; }

uint32_t SimpleDisk::GetLegacyChunkSize() { return 0; }

Common::Error SimpleDisk::ZeroSectors(uint64_t sector, uint64_t count) {
  const uint64_t sector_size = GetSectorSize();
  if (sector_size == 0 || sector_size > kRangeBounceBytes)
    return Common::Error(5, kSiteFile, 0x70001, "Internal error: invalid sector size");
  if (count == 0) return Common::Error();
  const uint64_t piece = kRangeBounceBytes / sector_size;
  std::unique_ptr<void, FreeDeleter> zeros;
  {
    void* p = nullptr;
    if (posix_memalign(&p, kRangeBounceAlignment, std::min(piece, count) * sector_size) != 0)
      return Common::Error(6, kSiteFile, 0x70002);
    std::memset(p, 0, std::min(piece, count) * sector_size);
    zeros.reset(p);
  }
  for (uint64_t done = 0; done < count;) {
    const uint64_t n = std::min(piece, count - done);
    Common::Error error = Op(DiskOp::Write, sector + done, zeros.get(), n);
    if (error.GetCode() != 0) return error;
    done += n;
  }
  return Common::Error();
}

Common::Error SimpleDisk::ReadRange(uint64_t sector, uint64_t byte_offset, uint64_t byte_length,
                                    void* buffer) {
  const uint64_t sector_size = GetSectorSize();
  if (sector_size == 0 || sector_size > kRangeBounceBytes)
    return Common::Error(1, kSiteFile, 0x70001, "Internal error: invalid sector size");
  if (byte_length == 0) return Common::Error();
  if (buffer == nullptr) return Common::Error(2, kSiteFile, 0x70001, "Internal error: null buffer");

  uint64_t first = sector + byte_offset / sector_size;
  uint64_t skip = byte_offset % sector_size;
  if (first < sector || byte_length > UINT64_MAX - skip)
    return Common::Error(3, kSiteFile, 0x70001, "Internal error: read outside of device");

  const uint64_t bounce_sectors = kRangeBounceBytes / sector_size;
  std::unique_ptr<void, FreeDeleter> bounce;
  {
    void* p = nullptr;
    if (posix_memalign(&p, kRangeBounceAlignment, bounce_sectors * sector_size) != 0)
      return Common::Error(4, kSiteFile, 0x70002);
    bounce.reset(p);
  }

  auto* out = static_cast<unsigned char*>(buffer);
  uint64_t remaining = byte_length;
  while (remaining > 0) {
    uint64_t wanted = skip + remaining;
    uint64_t sectors = std::min(bounce_sectors, (wanted + sector_size - 1) / sector_size);
    Common::Error error = Op(DiskOp::Read, first, bounce.get(), sectors);
    if (error.GetCode() != 0) return error;
    uint64_t take = std::min(remaining, sectors * sector_size - skip);
    std::memcpy(out, static_cast<unsigned char*>(bounce.get()) + skip, take);
    out += take;
    remaining -= take;
    first += sectors;
    skip = 0;
  }
  return Common::Error();
}

Common::Error SimpleDisk::PrepareSnapshot(uint32_t) { return Unsupported(5); }

Common::Error SimpleDisk::DeclareSnapshotLayout(uint32_t, uint32_t, uint64_t, const uint8_t*) {
  return Unsupported(6);
}

Common::Error SimpleDisk::GetSnapshotPosition(SimpleDisk*& owner, uint64_t& position) {
  owner = nullptr;
  position = UINT64_MAX;
  return Common::Error();
}

Common::Error SimpleDisk::GetSnapshotData(std::vector<uint64_t>& values) {
  values.clear();
  return Common::Error();
}

bool SimpleDisk::CanReportSnapshotBitmap() { return false; }

Common::Error SimpleDisk::GetSnapshotBitmap(SnapshotBitmapRequest&) { return Unsupported(7); }

}  // namespace Fdisk
