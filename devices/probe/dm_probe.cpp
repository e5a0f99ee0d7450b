// The device-mapper probe: dmsetup table and info parsing, the DM caches and linear holders.
#include "devices/probe/dm_probe.h"

#include <sys/sysmacros.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "devices/probe/probe_system.h"
#include "devices/probe/stack_presence.h"
#include "devices/volid/virtual_disk.h"

namespace orvik {

namespace {

constexpr unsigned kSiteHigh = 0x20800001;
constexpr size_t kMaxHolderDepth = 64;
// The most records one holder tree takes: a map with lines on two devices
// stands in the lists of both, so a stack of such maps repeats whole subtrees
// and the tree would double with every level.
constexpr size_t kMaxHolderRecords = 4096;

}  // namespace

std::optional<dev_t> ParseMajorMinor(const std::string& word) {
  const size_t colon = word.find(':');
  if (colon == std::string::npos) return std::nullopt;
  uint32_t maj = 0, min = 0;
  if (!ParseDecimal(word.substr(0, colon), maj) || !ParseDecimal(word.substr(colon + 1), min)) return std::nullopt;
  return makedev(maj, min);
}

std::vector<DmTableLine> ParseDmTable(const std::string& text) {
  std::vector<DmTableLine> lines;
  for (const std::string& raw : SplitLines(text)) {
    const size_t colon = raw.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    const std::vector<std::string> words = SplitWords(raw.substr(colon + 1));
    DmTableLine line;
    line.name = raw.substr(0, colon);
    if (words.size() < 3 || !ParseDecimal(words[0], line.start) || !ParseDecimal(words[1], line.length)) continue;
    line.type = words[2];
    line.args.assign(words.begin() + 3, words.end());
    lines.push_back(std::move(line));
  }
  return lines;
}

DmLineTargets InterpretDmTableLine(const DmTableLine& line) {
  DmLineTargets out;
  const std::vector<std::string>& a = line.args;
  auto leg_at = [&](size_t i, DMSegment& segment) {
    if (i + 1 >= a.size()) return false;
    const std::optional<dev_t> dev = ParseMajorMinor(a[i]);
    if (!dev || !ParseDecimal(a[i + 1], segment.start)) return false;
    segment.device = *dev;
    segment.line_start = line.start;
    segment.line_length = line.length;
    return true;
  };
  if (line.type == "linear") {
    DMSegment segment;
    if (leg_at(0, segment)) {
      segment.length = line.length;
      out.segments.push_back(segment);
    }
  } else if (line.type == "snapshot-origin") {
    if (!a.empty()) out.alias = ParseMajorMinor(a[0]);
  } else if (line.type == "snapshot") {
    if (a.size() >= 2) {
      const std::optional<dev_t> origin = ParseMajorMinor(a[0]);
      const std::optional<dev_t> store = ParseMajorMinor(a[1]);
      if (origin && store) {
        out.alias = origin;
        out.snapshot_components = {*origin, *store};
      }
    }
  } else if (line.type == "mirror") {
    size_t i = 0;
    uint32_t log_args = 0, legs = 0;
    if (a.size() < 2 || (a[0] != "core" && a[0] != "disk") || !ParseDecimal(a[1], log_args)) return out;
    i = 2 + static_cast<size_t>(log_args);
    if (i >= a.size() || !ParseDecimal(a[i], legs)) return out;
    ++i;
    for (uint32_t leg = 0; leg < legs; ++leg, i += 2) {
      DMSegment segment;
      if (!leg_at(i, segment)) break;
      segment.length = line.length;
      segment.kind = DMSegment::kMirror;
      segment.leg = leg;
      segment.stripes = legs;
      out.segments.push_back(segment);
    }
  } else if (line.type == "striped") {
    uint32_t stripes = 0;
    uint64_t chunk = 0;
    if (a.size() < 2 || !ParseDecimal(a[0], stripes) || !ParseDecimal(a[1], chunk) || stripes == 0) return out;
    size_t i = 2;
    for (uint32_t leg = 0; leg < stripes; ++leg, i += 2) {
      DMSegment segment;
      if (!leg_at(i, segment)) break;
      segment.length = line.length / stripes;  // this stripe's share of the line
      segment.kind = DMSegment::kStriped;
      segment.stripes = stripes;
      segment.leg = leg;
      segment.chunk = chunk;
      out.segments.push_back(segment);
    }
  }
  return out;
}

std::optional<dev_t> ParseDmInfoMajorMinor(const std::string& text) {
  static const char kLabel[] = "Major, minor:";
  for (const std::string& line : SplitLines(text)) {
    if (line.compare(0, sizeof kLabel - 1, kLabel) != 0) continue;
    unsigned maj = 0, min = 0;
    if (sscanf(line.c_str() + sizeof kLabel - 1, " %u, %u", &maj, &min) == 2) return makedev(maj, min);
  }
  return std::nullopt;
}

std::string DmsetupPath() {
  // Without a /dev/mapper folder the system has no maps, and the tool is not
  // run: it would make the folder and a control node of its own choosing.
  if (!IsDirectoryPath("/dev/mapper")) return "";
  return FindProbeTool("dmsetup");
}

Common::Error DmInfoDevice(const std::string& node, dev_t& device) {
  const std::string tool = DmsetupPath();
  const std::optional<std::string> out = tool.empty() ? std::nullopt : RunToolOutput({tool, "info", node});
  if (!out) return Common::Error(0x01, kSiteHigh, 0x59000a);
  const std::optional<dev_t> number = ParseDmInfoMajorMinor(*out);
  if (!number) return Common::Error(0x02, kSiteHigh, 0x590005);
  device = *number;
  return Common::Error();
}

void ProbeDeviceMapper() {
  mapper_paths.clear();
  dm_names.clear();
  dm_segments.clear();
  dm_aliases.clear();
  snapshot_components.clear();
  const std::optional<std::vector<std::string>> entries = ListDirectory("/dev/mapper");
  if (!entries) return;
  for (const std::string& name : *entries) {
    if (name == "control") continue;
    const std::string path = "/dev/mapper/" + name;
    if (const std::optional<dev_t> number = BlockNodeNumber(path)) mapper_paths[*number] = path;
  }
  if (NoDeviceMapperMaps()) return;  // the table would be empty
  const std::string tool = DmsetupPath();
  if (tool.empty()) return;
  const std::optional<std::string> table = RunToolOutput({tool, "table", "--noheadings"});
  if (!table) return;
  for (const DmTableLine& line : ParseDmTable(*table)) {
    std::optional<dev_t> map = NodeDeviceNumber("/dev/mapper/" + line.name);
    if (!map) {
      // The name reaches the tool as one argument, whatever it holds.
      const std::optional<std::string> info =
          RunToolOutput({tool, "info", "-C", "--nohead", "-omajor,minor", line.name});
      if (info) map = ParseMajorMinor(SplitWords(*info).empty() ? "" : SplitWords(*info)[0]);
    }
    if (!map) continue;
    dm_names[*map] = line.name;
    const DmLineTargets targets = InterpretDmTableLine(line);
    for (const DMSegment& segment : targets.segments) dm_segments.emplace(*map, segment);
    if (targets.alias) dm_aliases[*map] = *targets.alias;
    for (dev_t part : targets.snapshot_components) snapshot_components.insert(part);
  }
}

LinearHolderTable BuildLinearHolderTable(const std::string& table_text,
                                         Common::Error (*info)(const std::string&, dev_t&)) {
  LinearHolderTable table;
  for (const DmTableLine& line : ParseDmTable(table_text)) {
    if (line.type != "linear" || line.args.size() < 2) continue;
    const std::optional<dev_t> lower = ParseMajorMinor(line.args[0]);
    uint64_t start = 0;
    if (!lower || !ParseDecimal(line.args[1], start)) continue;
    LinearHolder holder;
    holder.path = "/dev/mapper/" + line.name;
    holder.lower = *lower;
    if (!info(holder.path, holder.device).IsEmpty()) continue;
    table[*lower].push_back(std::move(holder));
  }
  return table;
}

LinearHolderTable ReadLinearHolderTable() {
  if (NoDeviceMapperMaps()) return {};
  const std::string tool = DmsetupPath();
  if (tool.empty()) return {};
  const std::optional<std::string> table = RunToolOutput({tool, "table", "--noheadings"});
  if (!table) return {};
  return BuildLinearHolderTable(*table, DmInfoDevice);
}

namespace {

void FillHolders(const LinearHolderTable& table, LinearHolder& record, std::set<dev_t>& on_path, size_t depth,
                 size_t& budget) {
  auto it = table.find(record.device);
  if (it == table.end() || depth >= kMaxHolderDepth) return;
  on_path.insert(record.device);
  for (const LinearHolder& listed : it->second) {
    if (on_path.count(listed.device)) continue;  // a stack that loops
    if (budget == 0) break;
    --budget;
    LinearHolder copy = listed;
    FillHolders(table, copy, on_path, depth + 1, budget);
    record.holders.push_back(std::move(copy));
  }
  on_path.erase(record.device);
}

std::optional<LinearMap> FindLinearMapInTable(dev_t device) {
  const LinearHolderTable table = ReadLinearHolderTable();
  for (const auto& lower : table)
    for (const LinearHolder& holder : lower.second)
      if (holder.device == device) return LinearMap{holder.device, holder.path, holder.lower};
  return std::nullopt;
}

std::optional<dev_t> DmInfoByName(const std::string& name) {
  dev_t device = 0;
  if (!DmInfoDevice(name, device).IsEmpty()) return std::nullopt;
  return device;
}

}  // namespace

void FillLinearHolders(const LinearHolderTable& table, LinearHolder& record) {
  std::set<dev_t> on_path;
  size_t budget = kMaxHolderRecords;
  FillHolders(table, record, on_path, 0, budget);
}

std::vector<LinearHolder> GetLinearHolders(dev_t device) {
  const LinearHolderTable table = ReadLinearHolderTable();
  LinearHolder record;
  record.device = device;
  FillLinearHolders(table, record);
  return record.holders;
}

// The virtual-disk checks of the device record read the linear maps through
// these two entries.
std::optional<LinearMap> FindLinearMapByDevice(dev_t device) { return FindLinearMapInTable(device); }
std::optional<dev_t> FindDmDeviceByName(const std::string& name) { return DmInfoByName(name); }

namespace {

// The device record sits below the probes, so it cannot call them: the probe
// hands it these lookups while the library loads (before any check can run).
[[maybe_unused]] const bool g_virtual_disk_hooks_installed = [] {
  GetVirtualDiskHooks() = VirtualDiskHooks{FindLinearMapByDevice, FindDmDeviceByName};
  return true;
}();

}  // namespace

}  // namespace orvik
