// orvik list and hashes: every entry of a volume with its figures, and the blocks changed since a saved hash state.
#include <orvik/file_listing.h>

#include <cerrno>
#include <charconv>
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
#include "common_options.h"
#include "verdict.h"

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
  where.file_sector_size = sector_size != 0 ? static_cast<uint32_t>(sector_size) : SectorSizeOption();
  return true;
}

// Local time of a listing time, "YYYY-MM-DD HH:MM:SS"; "-" for none. The
// time zone is read once per process (the caller's tzset), not per time.
// The times of one listing mostly fall in a few minutes (an entry's
// modification, creation and access times in others), so the text up to the
// seconds is kept for the last few minutes converted: the seconds then add to
// it directly. A minute is kept only when it starts on a whole local minute
// and keeps one offset to its end (no zone change inside it).
class LocalTimeText {
 public:
  void Append(int64_t ms, std::string& out) {
    if (ms == 0) {
      out += '-';
      return;
    }
    const time_t t = static_cast<time_t>(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
    const time_t minute = t - ((t % 60) + 60) % 60;
    const Minute* kept = Find(minute);
    if (kept == nullptr) kept = Keep(minute);
    if (kept == nullptr) {
      out += Convert(t);
      return;
    }
    const int second = static_cast<int>(t - minute);
    out.append(kept->head, kept->head_size);
    out += static_cast<char>('0' + second / 10);
    out += static_cast<char>('0' + second % 10);
  }

 private:
  struct Minute {
    bool valid = false;
    time_t start = 0;
    char head[48];
    size_t head_size = 0;
  };
  static constexpr int kKept = 8;

  static std::string Convert(time_t t) {
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return "-";
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
  }

  const Minute* Find(time_t minute) const {
    for (const Minute& m : kept_)
      if (m.valid && m.start == minute) return &m;
    return nullptr;
  }

  const Minute* Keep(time_t minute) {
    std::tm first{}, last{};
    const time_t end = minute + 59;
    if (localtime_r(&minute, &first) == nullptr || localtime_r(&end, &last) == nullptr) return nullptr;
    if (first.tm_sec != 0 || first.tm_gmtoff != last.tm_gmtoff) return nullptr;
    const std::string text = Convert(minute);
    if (text.size() < 2 || text.size() - 2 > sizeof kept_[0].head) return nullptr;
    Minute& m = kept_[next_];
    next_ = (next_ + 1) % kKept;
    m.head_size = text.size() - 2;
    std::memcpy(m.head, text.data(), m.head_size);
    m.start = minute;
    m.valid = true;
    return &m;
  }

  Minute kept_[kKept];
  int next_ = 0;
};

// One entry of the default listing: path (a directory ends in "/"), size,
// attributes in hex and the three times, tab-separated, built into `line`.
void AppendShortLine(const orvik::FileEntry& f, LocalTimeText& times, std::string& line) {
  static const char kHex[] = "0123456789abcdef";
  line.assign(f.path);
  if (f.type == 128) line += '/';
  line += '\t';
  char number[24];
  const std::to_chars_result size = std::to_chars(number, number + sizeof number, f.size);
  line.append(number, size.ptr);
  line += '\t';
  line += kHex[(f.attributes >> 4) & 0xF];
  line += kHex[f.attributes & 0xF];
  line += '\t';
  times.Append(f.modification_time, line);
  line += '\t';
  times.Append(f.creation_time, line);
  line += '\t';
  times.Append(f.access_time, line);
  line += '\n';
}

const char* TypeWord(uint32_t type) {
  switch (type) {
    case 0: return "file";
    case 1: return "chr";
    case 2: return "blk";
    case 3: return "fifo";
    case 4: return "sock";
    case 5: return "link";
    case 128: return "dir";
    default: return "other";
  }
}

const char* kListUsage =
    "list IMAGE [--long] [--start SECTOR --size SECTORS --sector-size BYTES]";

// One line per entry. Default: path (directories end in "/"), size,
// attributes in hex, modification, creation and access times in local time.
// --long: path, type word, size, mode in octal, uid, gid, link count,
// modification, change, access and creation times in milliseconds since 1970
// UTC, device major and minor, file number; tab-separated; unknown mode, uid
// or gid print as "-". Ext volumes list "lost+found" but never its contents.
int List(const std::vector<std::string>& args) {
  orvik::VolumeLocation where;
  Arguments a;
  bool long_format = false;
  const std::vector<std::string> rest = WithoutFlag(args, "--long", long_format);
  if (!Location("list", rest, {}, where, a)) return Usage(kListUsage);
  orvik::VolumeSummary detected;
  if (!VolumeIsReadable("list", where, detected)) return kExitFailed;
  auto known = [](uint32_t v, const char* format) {
    if (v == 0xFFFFFFFFu) return std::string("-");
    char text[16];
    std::snprintf(text, sizeof text, format, v);
    return std::string(text);
  };
  tzset();
  LocalTimeText times;
  std::string line;
  // Each entry is printed as the walk finds it: memory stays the same
  // whatever the number of files.
  Common::Error e = orvik::ListVolume(where, [&](const orvik::FileEntry& f) {
    if (!long_format) {
      AppendShortLine(f, times, line);
      std::fwrite(line.data(), 1, line.size(), stdout);
      return;
    }
    std::printf("%s%s\t%s\t%llu\t%s\t%s\t%s\t%u\t%lld\t%lld\t%lld\t%lld\t%u\t%u\t%llu\n", f.path.c_str(),
                f.type == 128 ? "/" : "", TypeWord(f.type), static_cast<unsigned long long>(f.size),
                known(f.mode, "%o").c_str(), known(f.uid, "%u").c_str(), known(f.gid, "%u").c_str(), f.links,
                static_cast<long long>(f.modification_time), static_cast<long long>(f.change_time),
                static_cast<long long>(f.access_time), static_cast<long long>(f.creation_time), f.device_major,
                f.device_minor, static_cast<unsigned long long>(f.file_id));
  });
  if (e.GetCode() != 0) {
    std::fflush(stdout);
    return Fail("cannot list " + where.path, e);
  }
  return 0;
}

// The state file: "ORVH", record bits (4 bytes little-endian), the record
// bitmap, then the digests.
// A missing file is an empty state when `missing_is_empty`; errno says why
// it failed (0: the file is not a state).
bool LoadState(const std::string& path, orvik::HashState& state, bool missing_is_empty) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return missing_is_empty && errno == ENOENT;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  errno = 0;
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

bool SaveState(const std::string& path, const orvik::HashState& state, std::string& why) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    why = std::strerror(errno != 0 ? errno : EIO);
    return false;
  }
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
  if (out.flush()) return true;
  why = std::strerror(errno != 0 ? errno : EIO);
  return false;
}

const char* kHashesUsage =
    "hashes IMAGE [--previous FILE] [--out FILE] [--state FILE] [--start SECTOR --size SECTORS --sector-size BYTES]";

// Prints the changed block count and ranges, then the records (ext: inodes)
// digested and how many are unchanged. --previous FILE: the earlier state
// (it must exist); --out FILE: this run's state; --state FILE both at once
// (a missing file is then a first run).
int Hashes(const std::vector<std::string>& args) {
  orvik::VolumeLocation where;
  Arguments a;
  if (!Location("hashes", args, {{"--state", "FILE"}, {"--previous", "FILE"}, {"--out", "FILE"}}, where, a))
    return Usage(kHashesUsage);
  const std::string* state_path = a.Option("--state");
  const std::string* previous_path = state_path != nullptr ? state_path : a.Option("--previous");
  const std::string* out_path = state_path != nullptr ? state_path : a.Option("--out");
  if (state_path != nullptr && (a.Option("--previous") != nullptr || a.Option("--out") != nullptr)) {
    std::fprintf(stderr, "orvik hashes: --state replaces --previous and --out\n");
    return Usage(kHashesUsage);
  }
  orvik::HashState state;
  // A missing earlier state is a first run only under --state (read and
  // written in one); --previous names a state that must exist.
  const bool first_run_allowed = state_path != nullptr;
  if (previous_path != nullptr && !LoadState(*previous_path, state, first_run_allowed)) {
    std::fprintf(stderr, "orvik: cannot read the hash state %s: %s\n", previous_path->c_str(),
                 errno == ENOENT ? "no such file" : errno != 0 ? std::strerror(errno) : "not a hash state file");
    return kExitFailed;
  }
  orvik::VolumeSummary detected;
  if (!VolumeIsReadable("hashes", where, detected)) return kExitFailed;
  std::vector<uint8_t> changed;
  uint32_t bits = 0;
  orvik::HashReport report;
  Common::Error e = orvik::HashVolume(where, state, changed, bits, report);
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
  std::printf("records: %llu\nunchanged records: %llu\n", static_cast<unsigned long long>(report.records),
              static_cast<unsigned long long>(report.unchanged_records));
  std::string why;
  if (out_path != nullptr && !SaveState(*out_path, state, why)) {
    std::fprintf(stderr, "orvik: cannot write the hash state %s: %s\n", out_path->c_str(), why.c_str());
    return kExitFailed;
  }
  return 0;
}

}  // namespace

bool HasSelectionOptions(const std::vector<std::string>& args) {
  for (const std::string& w : args)
    if (w == "--select" || w == "--exclude" || w == "--rules") return true;
  return false;
}

const char* kImageSelectedUsage =
    "image IMAGE OUT [--select PATH]... [--exclude PATH]... [--rules FILE] [--start SECTOR] [--size SECTORS]";

// --select PATH, --exclude PATH and --rules FILE out of `args`, the other
// words into `rest`. --select and --exclude may be repeated; a rules file
// holds one rule a line: "+ PATH" selects, "- PATH" excludes, "#" starts a
// comment line, blank lines are skipped. On a fault: the message printed,
// `status` the exit status (-1: print the verb's usage), false.
bool TakeSelectionOptions(const char* verb, const std::vector<std::string>& args, orvik::FileSelection& selection,
                          std::vector<std::string>& rest, int& status) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w != "--select" && w != "--exclude" && w != "--rules") {
      rest.push_back(w);
      continue;
    }
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "orvik %s: %s needs a value\n", verb, w.c_str());
      status = -1;
      return false;
    }
    const std::string& value = args[++i];
    if (w == "--select") {
      selection.select.push_back(value);
    } else if (w == "--exclude") {
      selection.exclude.push_back(value);
    } else {
      std::ifstream in(value);
      if (!in) {
        std::fprintf(stderr, "orvik %s: cannot read the rules file %s\n", verb, value.c_str());
        status = kExitFailed;
        return false;
      }
      std::string line;
      for (unsigned n = 1; std::getline(in, line); ++n) {
        if (line.empty() || line[0] == '#') continue;
        if (line.size() < 3 || (line[0] != '+' && line[0] != '-') || line[1] != ' ') {
          std::fprintf(stderr, "orvik %s: %s line %u: expected \"+ PATH\" or \"- PATH\"\n", verb, value.c_str(), n);
          status = kExitFailed;
          return false;
        }
        (line[0] == '+' ? selection.select : selection.exclude).push_back(line.substr(2));
      }
    }
  }
  return true;
}

// orvik image with a file selection.
int ImageSelected(const std::vector<std::string>& args) {
  orvik::FileSelection selection;
  std::vector<std::string> rest;
  int status = 0;
  if (!TakeSelectionOptions("image", args, selection, rest, status))
    return status < 0 ? Usage(kImageSelectedUsage) : status;
  orvik::VolumeLocation where;
  Arguments a;
  if (!ParseArguments("image", rest, {{"--start", "SECTOR"}, {"--size", "SECTORS"}}, 2, 2, a) ||
      !OptionNumber("image", a, "--start", where.start) || !OptionNumber("image", a, "--size", where.size))
    return Usage(kImageSelectedUsage);
  where.path = a.words[0];
  where.file_sector_size = SectorSizeOption();
  const std::string out = a.words[1];
  return RunLongOperation("image " + where.path + " into " + out, Destination{"the output " + out, out, false},
                          [&](const orvik::OperationControl& control) {
                            return orvik::ImageSelectedFiles(where, out, selection, control);
                          });
}

namespace {

CommandRegistration list_command(
    {"list", std::string(kListUsage) + "  every file and directory (ext: lost+found listed, not its contents)", List});
CommandRegistration hashes_command(
    {"hashes", std::string(kHashesUsage) + "  blocks changed since the saved state, unchanged records", Hashes});

}  // namespace

}  // namespace orvik_cli
