// Volume locations: MD RAID1 members, device-mapper lines, partitions and disks resolved to disk places.
#include "devices/probe/vol_locations.h"

#include <sys/sysmacros.h>

#include <algorithm>

#include <orvik/maps.h>

#include "devices/driver/library_state.h"
#include "devices/probe/md_probe.h"
#include "devices/probe/probe_caches.h"
#include "devices/probe/probe_system.h"

namespace orvik {

namespace {

constexpr unsigned kMaxDepth = 32;
constexpr size_t kMaxLocations = size_t{1} << 20;

// a + b, false when the sum does not fit 64 bits (a hostile table or sysfs
// value that would wrap to a low sector).
bool AddSectors(uint64_t a, uint64_t b, uint64_t& sum) {
  if (a > UINT64_MAX - b) return false;
  sum = a + b;
  return true;
}

struct Resolver {
  std::vector<vol_location>& out;
  unsigned depth = 0;

  // What the list held before one alternative (a mirror leg, an MD member)
  // was tried. Append may have lengthened the last place, so the list is put
  // back to its count and to that place's length.
  struct Mark {
    size_t count;
    uint64_t last_length;
  };
  Mark Save() const { return {out.size(), out.empty() ? 0 : out.back().length}; }
  void Restore(const Mark& mark) {
    out.resize(mark.count);
    if (!out.empty()) out.back().length = mark.last_length;
  }

  bool Append(unsigned disk_index, uint64_t start, uint64_t length) {
    if (!out.empty()) {
      vol_location& last = out.back();
      if (last.disk_index == disk_index && last.start + last.length == start) {
        last.length += length;
        return true;
      }
    }
    if (out.size() >= kMaxLocations) return false;
    vol_location place;
    place.disk_index = disk_index;
    place.start = start;
    place.length = length;
    out.push_back(place);
    return true;
  }

  bool Location(dev_t device, uint64_t offset, uint64_t length);
  bool MdMembers(dev_t array, uint64_t offset, uint64_t length);
  bool DmSegments(dev_t device, uint64_t offset, uint64_t length);
  bool ByPath(const std::string& path, uint64_t offset, uint64_t length);
};

// NOTE: every recursion goes through Location, which counts the depth.
bool Resolver::Location(dev_t device, uint64_t offset, uint64_t length) {
  if (depth >= kMaxDepth) return false;
  ++depth;
  struct Leave {
    unsigned& d;
    ~Leave() { --d; }
  } leave{depth};
  if (length == 0) return true;
  if (md_members.count(device)) return MdMembers(device, offset, length);
  const UnixVolID key(major(device), minor(device));
  unsigned index = 0;
  if (IndexbyDev(key, DisksMap, index) && index != 0) {
    UnixVolID disk;
    if (!VolIDbyIndex(index, DisksMap, disk)) return false;
    if (offset > disk.sector_count || length > disk.sector_count - offset) return false;
    return Append(index, disk.start_sector + offset, length);
  }
  if (dm_aliases.count(device) || dm_segments.count(device)) return DmSegments(device, offset, length);
  unsigned volume_index = 0, disk_index = 0;
  UnixVolID part, disk;
  if (IndexbyDev(key, VolumesMap, volume_index) && volume_index != 0 && VolIDbyIndex(volume_index, VolumesMap, part) &&
      DiskIndexbyPart(part, disk_index) && disk_index != 0 && VolIDbyIndex(disk_index, DisksMap, disk)) {
    if (offset > part.sector_count || length > part.sector_count - offset) return false;
    uint64_t start = 0;
    if (!AddSectors(part.start_sector, disk.start_sector, start) || !AddSectors(start, offset, start)) return false;
    return Location(makedev(disk.major, disk.minor), start, length);
  }
  return false;
}

bool Resolver::ByPath(const std::string& path, uint64_t offset, uint64_t length) {
  std::optional<dev_t> number = NodeDeviceNumber(path);
  if (!number) {
    auto it = partition_devs.find(path);
    if (it == partition_devs.end()) return false;
    number = it->second;
  }
  return Location(*number, offset, length);
}

bool Resolver::MdMembers(dev_t array, uint64_t offset, uint64_t length) {
  // Only a mirror keeps the array's sectors, in order, on each member; the
  // members of striped and parity levels hold pieces that no range describes.
  auto level = md_levels.find(array);
  if (level == md_levels.end() || level->second != kMdLevelRaid1) return false;
  auto path = md_paths.find(array);
  if (path == md_paths.end()) return false;
  const std::string array_name = path->second.substr(path->second.rfind('/') + 1);
  bool placed = false;
  auto members = md_members.equal_range(array);
  for (auto it = members.first; it != members.second; ++it) {
    std::optional<dev_t> member = NodeDeviceNumber(it->second);
    if (!member) {
      auto named = partition_devs.find(it->second);
      if (named == partition_devs.end()) continue;
      member = named->second;
    }
    uint64_t data_offset = 0, start = 0;
    if (!ReadMdMemberDataOffset(array_name, *member, data_offset) || !AddSectors(data_offset, offset, start)) continue;
    const Mark before = Save();
    if (Location(*member, start, length)) {
      placed = true;
    } else {
      Restore(before);  // a member that cannot be placed adds nothing
    }
  }
  return placed;
}

bool Resolver::DmSegments(dev_t device, uint64_t offset, uint64_t length) {
  auto alias = dm_aliases.find(device);
  if (alias != dm_aliases.end()) return Location(alias->second, offset, length);
  auto range = dm_segments.equal_range(device);
  if (range.first == range.second) return false;
  std::vector<DMSegment> segments;
  for (auto it = range.first; it != range.second; ++it) segments.push_back(it->second);
  uint64_t end = 0;
  if (!AddSectors(offset, length, end)) return false;
  // The lines must give the range piece after piece, without gaps or
  // overlaps, for the places to stand for it.
  uint64_t at = offset;
  for (size_t i = 0; i < segments.size();) {
    // One table line: its legs follow each other with the same line start.
    size_t j = i + 1;
    while (j < segments.size() && segments[j].line_start == segments[i].line_start &&
           segments[j].line_length == segments[i].line_length && segments[j].kind == segments[i].kind)
      ++j;
    const DMSegment& first = segments[i];
    uint64_t line_end = 0;
    if (!AddSectors(first.line_start, first.line_length, line_end)) return false;
    const uint64_t lo = std::max(offset, first.line_start);
    const uint64_t hi = std::min(end, line_end);
    if (lo < hi) {
      if (lo != at) return false;
      at = hi;
      uint64_t rel = lo - first.line_start;
      uint64_t count = hi - lo;
      uint64_t start = 0;
      if (first.kind == DMSegment::kLinear) {
        if (!AddSectors(first.start, rel, start) || !Location(first.device, start, count)) return false;
      } else if (first.kind == DMSegment::kMirror) {
        bool any = false;
        for (size_t k = i; k < j; ++k) {
          const Mark before = Save();
          if (AddSectors(segments[k].start, rel, start) && Location(segments[k].device, start, count)) any = true;
          else Restore(before);
        }
        if (!any) return false;
      } else {
        const uint64_t chunk = first.chunk;
        const uint32_t stripes = first.stripes;
        if (chunk == 0 || stripes == 0 || j - i != stripes) return false;
        // One stripe is a plain run: walked chunk by chunk, its places would
        // all join into one and the walk would never meet the list's limit.
        if (stripes == 1) {
          if (!AddSectors(first.start, rel, start) || !Location(first.device, start, count)) return false;
          count = 0;
        }
        size_t steps = 0;
        while (count > 0) {
          if (++steps > kMaxLocations) return false;
          const uint64_t chunk_index = rel / chunk;
          const uint64_t within = rel % chunk;
          const DMSegment& leg = segments[i + chunk_index % stripes];
          const uint64_t take = std::min(chunk - within, count);
          // (chunk_index / stripes) * chunk + within is at most rel: no wrap.
          if (!AddSectors(leg.start, (chunk_index / stripes) * chunk + within, start) ||
              !Location(leg.device, start, take))
            return false;
          rel += take;
          count -= take;
        }
      }
    }
    i = j;
  }
  return at == end;
}

}  // namespace

bool ResolveLocation(dev_t device, uint64_t offset, uint64_t length, std::vector<vol_location>& out) {
  return Resolver{out}.Location(device, offset, length);
}

bool ResolveByPath(const std::string& path, uint64_t offset, uint64_t length, std::vector<vol_location>& out) {
  return Resolver{out}.ByPath(path, offset, length);
}

bool ResolveMDMembers(dev_t array, uint64_t offset, uint64_t length, std::vector<vol_location>& out) {
  return Resolver{out}.MdMembers(array, offset, length);
}

bool ResolveDMSegments(dev_t device, uint64_t offset, uint64_t length, std::vector<vol_location>& out) {
  return Resolver{out}.DmSegments(device, offset, length);
}

}  // namespace orvik

bool UnixVolID::GetLocations(vol_location*& locations, unsigned& count, special_volume_type& kind) const {
  // The probe caches and the maps are rebuilt by the notification handler on
  // its own thread; they are read whole under the lock that rebuilds them.
  Common::MutexGuard guard(orvik::LibraryMutex);
  std::vector<vol_location> places;
  if (!orvik::ResolveLocation(makedev(major, minor), 0, sector_count, places) || places.empty()) return false;
  kind = logical_volume ? LVMLogicalVolume : composite_volume ? CompositeVolume : OrdinaryVolume;
  count = static_cast<unsigned>(places.size());
  locations = new vol_location[places.size()];
  std::copy(places.begin(), places.end(), locations);
  return true;
}
