// orvik commands over a volume's files: list (every entry with size, attributes and times) and hashes (the blocks
// changed since a saved state).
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

#include "command.h"

namespace orvik_cli {

namespace {

// Positional words and --name value options of `known`; false on anything else.
bool ParseArgs(const std::vector<std::string>& args, const std::vector<std::string>& known,
               std::vector<std::string>& words, std::vector<std::pair<std::string, std::string>>& options) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].rfind("--", 0) != 0) {
      words.push_back(args[i]);
      continue;
    }
    bool found = false;
    for (const std::string& k : known) found = found || k == args[i];
    if (!found || i + 1 >= args.size()) return false;
    options.emplace_back(args[i], args[i + 1]);
    ++i;
  }
  return true;
}

bool Number(const std::vector<std::pair<std::string, std::string>>& options, const char* name, uint64_t& value) {
  for (const auto& o : options) {
    if (o.first != name) continue;
    if (o.second.empty() || o.second[0] == '-') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(o.second.c_str(), &end, 0);
    if (errno != 0 || *end != 0) return false;
    value = v;
  }
  return true;
}

const std::string* Text(const std::vector<std::pair<std::string, std::string>>& options, const char* name) {
  for (const auto& o : options)
    if (o.first == name) return &o.second;
  return nullptr;
}

bool Location(const std::vector<std::string>& args, const std::vector<std::string>& extra, orvik::VolumeLocation& where,
              std::vector<std::pair<std::string, std::string>>& options) {
  std::vector<std::string> known = {"--start", "--size", "--sector-size"};
  known.insert(known.end(), extra.begin(), extra.end());
  std::vector<std::string> words;
  if (!ParseArgs(args, known, words, options) || words.size() != 1) return false;
  where.path = words[0];
  uint64_t sector_size = 0;
  if (!Number(options, "--start", where.start) || !Number(options, "--size", where.size) ||
      !Number(options, "--sector-size", sector_size) || sector_size > 65536)
    return false;
  where.file_sector_size = static_cast<uint32_t>(sector_size);
  return true;
}

int Failed(const Common::Error& e) {
  std::fprintf(stderr, "orvik: error 0x%x\n", static_cast<unsigned>(e.GetCode()));
  return 1;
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
  std::vector<std::pair<std::string, std::string>> options;
  if (!Location(args, {}, where, options)) {
    std::fprintf(stderr, "usage: orvik list IMAGE [--start S --size N --sector-size B]\n");
    return 2;
  }
  std::vector<orvik::FileEntry> entries;
  Common::Error e = orvik::ListVolume(where, entries);
  if (e.GetCode() != 0) return Failed(e);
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
  std::vector<std::pair<std::string, std::string>> options;
  if (!Location(args, {"--state"}, where, options)) {
    std::fprintf(stderr, "usage: orvik hashes IMAGE [--state FILE] [--start S --size N --sector-size B]\n");
    return 2;
  }
  const std::string* state_path = Text(options, "--state");
  orvik::HashState state;
  if (state_path != nullptr && !LoadState(*state_path, state)) {
    std::fprintf(stderr, "orvik: cannot read the hash state %s\n", state_path->c_str());
    return 1;
  }
  std::vector<uint8_t> changed;
  uint32_t bits = 0;
  Common::Error e = orvik::HashVolume(where, state, changed, bits);
  if (e.GetCode() != 0) return Failed(e);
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
    return 1;
  }
  return 0;
}

CommandRegistration list_command({"list", "list IMAGE  every file and directory with size, attributes and times",
                                  List});
CommandRegistration hashes_command({"hashes", "hashes IMAGE [--state FILE]  blocks changed since the saved state",
                                    Hashes});

}  // namespace

}  // namespace orvik_cli
