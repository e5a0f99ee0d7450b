// orvik device PATH and orvik read-sectors PATH SECTOR COUNT: a device's record and its sectors.
#include "command.h"

#include <orvik/error.h>
#include <orvik/maps.h>
#include <orvik/unix_vol_id.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace orvik_cli {

namespace {

bool RecordFor(const std::string& path, UnixVolID& vol) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
    std::fprintf(stderr, "orvik: %s is not a block device\n", path.c_str());
    return false;
  }
  vol = UnixVolID(major(st.st_rdev), minor(st.st_rdev));
  vol.dev_name = path;
  vol.detect_parameters();
  return true;
}

bool ParseCount(const std::string& text, uint64_t& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19) return false;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

int ShowDevice(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: orvik device PATH\n");
    return 2;
  }
  UnixVolID vol;
  if (!RecordFor(args[0], vol)) return 1;
  const Fdisk::Locus locus = vol.GetMaxLocus();
  std::printf("device:       %s (%u:%u)\n", vol.GetDevName().c_str(), vol.GetMajor(), vol.GetMinor());
  std::printf("kind:         %s\n", vol.IsDisk() ? "disk" : "volume");
  std::printf("sector size:  %u (physical %u, alignment offset %u)\n", vol.GetSectorSize(), vol.physical_sector_size,
              vol.alignment_offset);
  std::printf("sectors:      %llu\n", static_cast<unsigned long long>(vol.sector_count));
  std::printf("geometry:     %u sectors/track, %u heads, %llu cylinders\n", locus.sector, locus.head + 1u,
              static_cast<unsigned long long>(locus.cylinder));
  std::printf("interface:    %d\n", vol.GetInterfaceType());
  std::printf("model:        %s\n", vol.model.c_str());
  std::printf("writes:       %d\n", vol.get_write_counter());
  return 0;
}

int ReadSectors(const std::vector<std::string>& args) {
  uint64_t sector = 0, count = 0;
  if (args.size() != 3 || !ParseCount(args[1], sector) || !ParseCount(args[2], count)) {
    std::fprintf(stderr, "usage: orvik read-sectors PATH SECTOR COUNT\n");
    return 2;
  }
  UnixVolID vol;
  if (!RecordFor(args[0], vol)) return 1;
  const uint64_t limit = 64ull << 20;
  if (count == 0 || count > limit / vol.GetSectorSize()) {
    std::fprintf(stderr, "orvik: COUNT must be 1 to %llu sectors\n",
                 static_cast<unsigned long long>(limit / vol.GetSectorSize()));
    return 2;
  }
  const size_t bytes = static_cast<size_t>(count * vol.GetSectorSize());
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[bytes]);
  const Common::Error e = vol.OpInt(Fdisk::DiskOp::Read, sector, buffer.get(), count);
  if (e.GetCode() != 0) {
    std::fprintf(stderr, "orvik: read failed (error 0x%x)\n", static_cast<unsigned>(e.GetCode()));
    return 1;
  }
  return std::fwrite(buffer.get(), 1, bytes, stdout) == bytes ? 0 : 1;
}

CommandRegistration device_command({"device", "device PATH  identify a block device: sizes, geometry, model",
                                    ShowDevice});
CommandRegistration read_command({"read-sectors",
                                  "read-sectors PATH SECTOR COUNT  write COUNT sectors from SECTOR to stdout",
                                  ReadSectors});

}  // namespace

}  // namespace orvik_cli
