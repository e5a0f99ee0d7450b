// orvik list and hashes: every entry of a volume with its figures, and the blocks changed since a saved hash state.
#include <orvik/file_listing.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "arguments.h"
#include "command.h"

namespace orvik_cli {

namespace {

// The volume word and its --start, --size and --sector-size options (plus `extra`).
bool Location(const char* command, const std::vector<std::string>& args, const std::vector<OptionSpec>& extra,
              orvik::VolumeLocation& where, Arguments& a) {
  std::vector<OptionSpec> specs = {{"--start", "SECTOR"}, {"--size", "SECTORS"}, {"--sector-size", "BYTES"}};
  specs.insert(specs.end(), extra.begin(), extra.end());
  if (!ParseArguments(command, args, specs, 1, 1, a)) return false;
  where.path = a.words[0];
  uint64_t sector_size = 0;
  if (!OptionNumber(command, a, "--start", where.start) || !OptionNumber(command, a, "--size", where.size) ||
      !OptionNumber(command, a, "--sector-size", sector_size))
    return false;
  if (sector_size > 65536) {
    std::fprintf(stderr, "orvik %s: --sector-size %llu is too large\n", command,
                 static_cast<unsigned long long>(sector_size));
    return false;
  }
  where.file_sector_size = static_cast<uint32_t>(sector_size);
  return true;
}

// Local time of a listing time, "YYYY-MM-DD HH:MM:SS"; "-" for none.
std::string LocalTime(int64_t ms) {
  if (ms == 0) return "-";
  const time_t t = static_cast<time_t>(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "-";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// One line per entry: path (directories end in "/"), size, attributes in
// hex, modification, creation and access times in local time.
int List(const std::vector<std::string>& args) {
  orvik::VolumeLocation where;
  Arguments a;
  if (!Location("list", args, {}, where, a))
    return Usage("list IMAGE [--start SECTOR --size SECTORS --sector-size BYTES]");
  std::vector<orvik::FileEntry> entries;
  Common::Error e = orvik::ListVolume(where, entries);
  if (e.GetCode() != 0) return Fail("cannot list " + where.path, e);
  for (const orvik::FileEntry& f : entries) {
    std::printf("%s%s\t%llu\t%02x\t%s\t%s\t%s\n", f.path.c_str(), f.type == 128 ? "/" : "",
                static_cast<unsigned long long>(f.size), f.attributes & 0xFF, LocalTime(f.modification_time).c_str(),
                LocalTime(f.creation_time).c_str(), LocalTime(f.access_time).c_str());
  }
  return 0;
}

// The state file: "ORVH", record bits (4 bytes little-endian), the record
// bitmap, then the digests.
bool LoadState(const std::string& path, orvik::HashState& state) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errno == ENOENT;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 8 || std::memcmp(bytes.data(), "ORVH", 4) != 0) return false;
  const uint32_t bits =
      uint32_t{bytes[4]} | uint32_t{bytes[5]} << 8 | uint32_t{bytes[6]} << 16 | uint32_t{bytes[7]} << 24;
  const uint64_t record_bytes = (uint64_t{bits} + 7) / 8;
  if (record_bytes > bytes.size() - 8 || (bytes.size() - 8 - record_bytes) % 16 != 0) return false;
  state.record_bits = bits;
  state.records.assign(bytes.begin() + 8, bytes.begin() + 8 + static_cast<long>(record_bytes));
  state.digests.assign(bytes.begin() + 8 + static_cast<long>(record_bytes), bytes.end());
  return true;
}

bool SaveState(const std::string& path, const orvik::HashState& state) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const uint32_t b = state.record_bits;
  const char head[8] = {'O',
                        'R',
                        'V',
                        'H',
                        static_cast<char>(b),
                        static_cast<char>(b >> 8),
                        static_cast<char>(b >> 16),
                        static_cast<char>(b >> 24)};
  out.write(head, 8);
  out.write(reinterpret_cast<const char*>(state.records.data()), static_cast<std::streamsize>(state.records.size()));
  out.write(reinterpret_cast<const char*>(state.digests.data()), static_cast<std::streamsize>(state.digests.size()));
  return static_cast<bool>(out.flush());
}

// Prints the changed block count and ranges; with --state FILE the previous
// state is read from FILE (when it exists) and this run's written back.
int Hashes(const std::vector<std::string>& args) {
  orvik::VolumeLocation where;
  Arguments a;
  if (!Location("hashes", args, {{"--state", "FILE"}}, where, a))
    return Usage("hashes IMAGE [--state FILE] [--start SECTOR --size SECTORS --sector-size BYTES]");
  const std::string* state_path = a.Option("--state");
  orvik::HashState state;
  if (state_path != nullptr && !LoadState(*state_path, state)) {
    std::fprintf(stderr, "orvik: cannot read the hash state %s\n", state_path->c_str());
    return kExitFailed;
  }
  std::vector<uint8_t> changed;
  uint32_t bits = 0;
  Common::Error e = orvik::HashVolume(where, state, changed, bits);
  if (e.GetCode() != 0) return Fail("cannot hash " + where.path, e);
  uint64_t count = 0;
  for (uint32_t i = 0; i < bits; ++i) count += (changed[i / 8] >> (i % 8)) & 1;
  std::printf("changed: %llu of %u\n", static_cast<unsigned long long>(count), bits);
  for (uint32_t i = 0; i < bits;) {
    if (((changed[i / 8] >> (i % 8)) & 1) == 0) {
      ++i;
      continue;
    }
    uint32_t j = i + 1;
    while (j < bits && ((changed[j / 8] >> (j % 8)) & 1) != 0) ++j;
    if (j - i == 1)
      std::printf("%u\n", i);
    else
      std::printf("%u-%u\n", i, j - 1);
    i = j;
  }
  if (state_path != nullptr && !SaveState(*state_path, state)) {
    std::fprintf(stderr, "orvik: cannot write the hash state %s\n", state_path->c_str());
    return kExitFailed;
  }
  return 0;
}

CommandRegistration list_command({"list", "list IMAGE  every file and directory with size, attributes and times",
                                  List});
CommandRegistration hashes_command({"hashes", "hashes IMAGE [--state FILE]  blocks changed since the saved state",
                                    Hashes});

}  // namespace

}  // namespace orvik_cli
