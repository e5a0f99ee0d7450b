// orvik device PATH and orvik read-sectors PATH SECTOR COUNT: a device's record and its sectors.
#include "arguments.h"
#include "command.h"

#include <orvik/error.h>
#include <orvik/maps.h>
#include <orvik/unix_vol_id.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace orvik_cli {

namespace {

bool RecordFor(const std::string& path, UnixVolID& vol) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "orvik: %s: cannot be opened: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  if (!S_ISBLK(st.st_mode)) {
    std::fprintf(stderr, "orvik: %s is not a block device\n", path.c_str());
    return false;
  }
  vol = UnixVolID(major(st.st_rdev), minor(st.st_rdev));
  vol.dev_name = path;
  vol.detect_parameters();
  return true;
}

// A figure the device did not give is "unknown", not a number made up from nothing.
std::string Figure(uint64_t value, bool known) { return known ? std::to_string(value) : std::string("unknown"); }

int ShowDevice(const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage("device PATH");
  UnixVolID vol;
  if (!RecordFor(args[0], vol)) return 1;
  const Fdisk::Locus locus = vol.GetMaxLocus();
  const bool size_known = vol.sector_count != 0;
  const bool geometry_known = size_known && locus.sector != 0 && locus.cylinder != ~uint64_t{0};
  std::printf("device:       %s (%u:%u)\n", vol.GetDevName().c_str(), vol.GetMajor(), vol.GetMinor());
  std::printf("kind:         %s\n", vol.IsDisk() ? "disk" : "volume");
  std::printf("sector size:  %s (physical %s, alignment offset %u)\n",
              Figure(vol.GetSectorSize(), vol.GetSectorSize() != 0).c_str(),
              Figure(vol.physical_sector_size, vol.physical_sector_size != 0).c_str(), vol.alignment_offset);
  std::printf("sectors:      %s\n", Figure(vol.sector_count, size_known).c_str());
  std::printf("geometry:     %s sectors/track, %s heads, %s cylinders\n", Figure(locus.sector, geometry_known).c_str(),
              Figure(locus.head + 1u, geometry_known).c_str(), Figure(locus.cylinder, geometry_known).c_str());
  std::printf("interface:    %d\n", vol.GetInterfaceType());
  std::printf("model:        %s\n", vol.model.c_str());
  std::printf("writes:       %d\n", vol.get_write_counter());
  return 0;
}

int ReadSectors(const std::vector<std::string>& args) {
  uint64_t sector = 0, count = 0;
  if (args.size() != 3 || !ParseDecimal("read-sectors", "SECTOR", args[1], sector) ||
      !ParseDecimal("read-sectors", "COUNT", args[2], count))
    return Usage("read-sectors PATH SECTOR COUNT");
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
    return Fail("read-sectors " + args[0] + ": reading " + std::to_string(count) + " sectors at " +
                    std::to_string(sector) + " failed",
                e);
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
