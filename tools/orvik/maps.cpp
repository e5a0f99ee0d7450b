// orvik maps: the disk and volume maps as the library builds them at start-up.
#include "command.h"

#include <orvik/maps.h>
#include <orvik/mount.h>
#include <orvik/startup.h>
#include <orvik/unix_vol_id.h>

#include <cstdio>
#include <string>

namespace orvik_cli {

namespace {

void PrintMap(const char* title, const orvik::VolIDMap& map) {
  std::printf("%s\n", title);
  std::printf("%5s  %-18s %-9s %14s %12s %6s  %-8s %-24s %-12s %s\n", "index", "device", "numbers", "start", "sectors",
              "ssize", "name", "model", "file system", "mount point");
  for (const auto& [index, entry] : map) {
    UnixVolID vol = entry;
    std::string mount_point;
    vol.GetMountPoint(mount_point);
    if (!vol.GetIsCdrom() && !vol.GetIsFloppy()) orvik::DetectFS(vol);
    const std::string numbers = std::to_string(vol.GetMajor()) + ":" + std::to_string(vol.GetMinor());
    std::string flags;
    if (vol.GetIsCdrom()) flags += " cdrom";
    if (vol.GetIsFloppy()) flags += " floppy";
    if (vol.GetRemovable()) flags += " removable";
    if (vol.bios_number != 0) flags += " bios=0x" + [&] {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%x", vol.bios_number);
      return std::string(hex);
    }();
    std::printf("%5u  %-18s %-9s %14llu %12llu %6u  %-8s %-24s %-12s %s%s\n", index, vol.GetDevName().c_str(),
                numbers.c_str(), static_cast<unsigned long long>(vol.start_sector),
                static_cast<unsigned long long>(vol.sector_count), vol.GetSectorSize(), vol.human_name.c_str(),
                vol.model.empty() ? "-" : vol.model.c_str(), vol.fs_type.empty() ? "-" : vol.fs_type.c_str(),
                mount_point.empty() ? "-" : mount_point.c_str(), flags.c_str());
  }
}

int ShowMaps(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "usage: orvik maps\n");
    return 2;
  }
  orvik::ecodes code = orvik::NoError;
  if (!orvik::InitInternals(code)) {
    std::fprintf(stderr, "orvik: the library could not start\n");
    return 1;
  }
  if (orvik::GetGlobQuensaFD() == -1) std::printf("(no snapshot-driver connection: CD and floppy drives only)\n");
  PrintMap("== disk map", orvik::getDisks());
  PrintMap("== volume map", orvik::getVolumes());
  orvik::UnInitInternals();
  return 0;
}

CommandRegistration maps_command({"maps", "maps  the disk and volume maps as the library sees them", ShowMaps});

}  // namespace

}  // namespace orvik_cli
