// orvik commands over the file-system engine: detect, info, bitmap, check, image, copy, resize, format.
#include "command.h"

#include <orvik/engine.h>
#include <orvik/error.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace orvik_cli {

namespace {

// The command's arguments: positional words and --name value options.
struct Arguments {
  std::vector<std::string> words;
  std::vector<std::pair<std::string, std::string>> options;
  bool ok = true;

  const std::string* Option(const std::string& name) const {
    for (const auto& o : options)
      if (o.first == name) return &o.second;
    return nullptr;
  }
};

Arguments Parse(const std::vector<std::string>& args, const std::vector<std::string>& known) {
  Arguments a;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].rfind("--", 0) == 0) {
      bool found = false;
      for (const std::string& k : known) found = found || k == args[i];
      if (!found || i + 1 >= args.size()) {
        std::fprintf(stderr, "orvik: bad option %s\n", args[i].c_str());
        a.ok = false;
        return a;
      }
      a.options.emplace_back(args[i], args[i + 1]);
      ++i;
    } else {
      a.words.push_back(args[i]);
    }
  }
  return a;
}

bool ParseNumber(const std::string* text, uint64_t& value) {
  if (text == nullptr) return true;
  if (text->empty()) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text->c_str(), &end, 0);
  if (errno != 0 || *end != 0 || (*text)[0] == '-') return false;
  value = v;
  return true;
}

std::string Utf16ToUtf8(const Common::Utf16String& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Prints the error's code and text, and those of its inner causes.
int Fail(const Common::Error& error) {
  Common::Error e = error;
  std::fprintf(stderr, "orvik: error 0x%x", static_cast<unsigned>(e.GetCode()));
  for (int depth = 0; e.GetCode() != 0 && depth < 8; ++depth) {
    Common::Utf16String text;
    e.GetText(text);
    std::fprintf(stderr, "%s %s", depth == 0 ? ":" : " <-", Utf16ToUtf8(text).c_str());
    if (depth > 0) std::fprintf(stderr, " (0x%x)", static_cast<unsigned>(e.GetCode()));
    e = e.Inner();
  }
  std::fprintf(stderr, "\n");
  return 1;
}

int Usage(const char* usage) {
  std::fprintf(stderr, "usage: orvik %s\n", usage);
  return 2;
}

// A progress bar on standard error, drawn only when it is a terminal.
class ProgressBar final : public resizer::ProgressSink {
 public:
  ProgressBar() : enabled_(isatty(2) != 0) {}
  ~ProgressBar() override {
    if (drawn_) std::fprintf(stderr, "\n");
  }
  void Report(uint32_t step, uint32_t scale, uint64_t bytes_done, uint64_t) override {
    if (!enabled_ || scale == 0) return;
    const int width = 40;
    const int filled = static_cast<int>(uint64_t{step} * width / scale);
    std::fprintf(stderr, "\r[%.*s%*s] %5.1f%% %llu MiB", filled, "########################################",
                 width - filled, "", step * 100.0 / scale, static_cast<unsigned long long>(bytes_done >> 20));
    std::fflush(stderr);
    drawn_ = true;
  }
  resizer::ProgressSink* sink() { return enabled_ ? this : nullptr; }

 private:
  bool enabled_;
  bool drawn_ = false;
};

bool Location(const Arguments& a, size_t word, orvik::VolumeLocation& where) {
  if (a.words.size() <= word) return false;
  where.path = a.words[word];
  return ParseNumber(a.Option("--start"), where.start) && ParseNumber(a.Option("--size"), where.size);
}

// Parses a command of `words` positional words whose word `at` names the
// volume (with its --start and --size); false when the arguments do not fit.
bool ParseVolumeCommand(const std::vector<std::string>& args, const std::vector<std::string>& known, size_t words,
                        size_t at, Arguments& a, orvik::VolumeLocation& where) {
  a = Parse(args, known);
  return a.ok && a.words.size() == words && Location(a, at, where);
}

// Runs a long operation with the progress bar as its sink; the exit status.
template <class Operation>
int WithProgress(Operation operation) {
  ProgressBar bar;
  orvik::OperationControl control;
  control.progress = bar.sink();
  Common::Error e = operation(control);
  return e.GetCode() != 0 ? Fail(e) : 0;
}

int Detect(const std::vector<std::string>& args) {
  const char* usage = "detect IMAGE|DEVICE [--start SECTOR --size SECTORS]";
  Arguments a;
  orvik::VolumeLocation where;
  if (!ParseVolumeCommand(args, {"--start", "--size"}, 1, 0, a, where)) return Usage(usage);
  orvik::VolumeSummary summary;
  Common::Error e = orvik::DetectVolume(where, summary);
  if (e.GetCode() != 0) return Fail(e);
  std::printf("%u %s\n", summary.type, summary.type_name.c_str());
  return 0;
}

void PrintSummary(const orvik::VolumeSummary& s) {
  std::printf("type: %u %s\n", s.type, s.type_name.c_str());
  std::printf("sector size: %u\n", s.sector_size);
  std::printf("block size: %u\n", s.block_size);
  std::printf("blocks: %llu\n", static_cast<unsigned long long>(s.blocks));
  std::printf("used blocks: %llu\n", static_cast<unsigned long long>(s.used_blocks));
  std::printf("free blocks: %llu\n", static_cast<unsigned long long>(s.free_blocks));
  std::printf("files: %llu\n", static_cast<unsigned long long>(s.files));
  std::printf("directories: %llu\n", static_cast<unsigned long long>(s.directories));
  std::printf("minimal size: %llu\n", static_cast<unsigned long long>(s.minimal_size));
  std::printf("label: %s\n", s.label.c_str());
  if (s.ext.groups != 0) {
    std::printf("block groups: %u\n", s.ext.groups);
    std::printf("blocks per group: %u\n", s.ext.blocks_per_group);
    std::printf("inodes per group: %u\n", s.ext.inodes_per_group);
    std::printf("inodes: %llu\n", static_cast<unsigned long long>(s.ext.inodes));
    std::printf("inode size: %u\n", s.ext.inode_size);
    std::printf("first data block: %u\n", s.ext.first_data_block);
    std::printf("descriptor blocks: %u\n", s.ext.descriptor_blocks);
    std::printf("journal inode: %u\n", s.ext.journal_inode);
  }
}

int Info(const std::vector<std::string>& args) {
  const char* usage = "info IMAGE [--start SECTOR --size SECTORS]";
  Arguments a;
  orvik::VolumeLocation where;
  if (!ParseVolumeCommand(args, {"--start", "--size"}, 1, 0, a, where)) return Usage(usage);
  orvik::VolumeSummary summary;
  std::vector<uint8_t> bits;
  uint32_t count = 0;
  Common::Error e = orvik::GetUsedBlocks(where, bits, count, summary);
  if (e.GetCode() != 0) {
    // Recognised but not readable (HPFS, GFS2): the detected figures.
    if (orvik::DetectVolume(where, summary).GetCode() != 0) return Fail(e);
  }
  PrintSummary(summary);
  return 0;
}

int BitmapCommand(const std::vector<std::string>& args) {
  const char* usage = "bitmap IMAGE [--out FILE] [--start SECTOR --size SECTORS]";
  Arguments a;
  orvik::VolumeLocation where;
  if (!ParseVolumeCommand(args, {"--out", "--start", "--size"}, 1, 0, a, where)) return Usage(usage);
  orvik::VolumeSummary summary;
  std::vector<uint8_t> bits;
  uint32_t count = 0;
  Common::Error e = orvik::GetUsedBlocks(where, bits, count, summary);
  if (e.GetCode() != 0) return Fail(e);
  if (const std::string* out = a.Option("--out")) {
    FILE* f = std::fopen(out->c_str(), "wb");
    if (f == nullptr || std::fwrite(bits.data(), 1, bits.size(), f) != bits.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "orvik: cannot write %s: %s\n", out->c_str(), std::strerror(errno));
      return 1;
    }
  }
  // The used blocks as ranges, one line each.
  std::printf("blocks: %u used: %llu block size: %u\n", count, static_cast<unsigned long long>(summary.used_blocks),
              summary.block_size);
  for (uint32_t i = 0; i < count;) {
    if (!((bits[i / 8] >> (i % 8)) & 1)) {
      ++i;
      continue;
    }
    uint32_t j = i + 1;
    while (j < count && ((bits[j / 8] >> (j % 8)) & 1)) ++j;
    if (j - i == 1)
      std::printf("%u\n", i);
    else
      std::printf("%u-%u\n", i, j - 1);
    i = j;
  }
  return 0;
}

int Check(const std::vector<std::string>& args) {
  const char* usage = "check IMAGE [--start SECTOR --size SECTORS]";
  Arguments a;
  orvik::VolumeLocation where;
  if (!ParseVolumeCommand(args, {"--start", "--size"}, 1, 0, a, where)) return Usage(usage);
  orvik::VolumeSummary summary;
  Common::Error e = orvik::CheckVolume(where, summary);
  if (e.GetCode() != 0) return Fail(e);
  std::printf("clean: %u %s\n", summary.type, summary.type_name.c_str());
  return 0;
}

int Image(const std::vector<std::string>& args) {
  const char* usage = "image IMAGE OUT [--start SECTOR --size SECTORS]";
  Arguments a;
  orvik::VolumeLocation where;
  if (!ParseVolumeCommand(args, {"--start", "--size"}, 2, 0, a, where)) return Usage(usage);
  return WithProgress(
      [&](const orvik::OperationControl& control) { return orvik::ImageVolume(where, a.words[1], control); });
}

int Copy(const std::vector<std::string>& args) {
  const char* usage = "copy SRC DST [--size SECTORS] [--start SECTOR] [--to SECTOR]";
  Arguments a = Parse(args, {"--size", "--start", "--to"});
  if (!a.ok || a.words.size() != 2) return Usage(usage);
  orvik::VolumeLocation from, to;
  from.path = a.words[0];
  to.path = a.words[1];
  if (!ParseNumber(a.Option("--start"), from.start) || !ParseNumber(a.Option("--size"), to.size) ||
      !ParseNumber(a.Option("--to"), to.start))
    return Usage(usage);
  return WithProgress([&](const orvik::OperationControl& control) { return orvik::CopyVolume(from, to, control); });
}

int Resize(const std::vector<std::string>& args) {
  const char* usage = "resize IMAGE --size SECTORS [--start SECTOR]";
  Arguments a = Parse(args, {"--size", "--start"});
  orvik::VolumeLocation where;
  uint64_t size = 0;
  if (!a.ok || a.words.size() != 1 || a.Option("--size") == nullptr) return Usage(usage);
  where.path = a.words[0];
  if (!ParseNumber(a.Option("--start"), where.start) || !ParseNumber(a.Option("--size"), size)) return Usage(usage);
  return WithProgress(
      [&](const orvik::OperationControl& control) { return orvik::ResizeVolume(where, size, control); });
}

int Format(const std::vector<std::string>& args) {
  const char* usage = "format TYPE IMAGE [--label L] [--start SECTOR --size SECTORS]";
  Arguments a;
  orvik::VolumeLocation where;
  if (!ParseVolumeCommand(args, {"--label", "--start", "--size"}, 2, 1, a, where)) return Usage(usage);
  const uint32_t type = orvik::FSTypeIdFromName(a.words[0].c_str());
  if (type == 0xFFFFFFFFu) {
    std::fprintf(stderr, "orvik: unknown file-system type %s\n", a.words[0].c_str());
    return 2;
  }
  const std::string label = a.Option("--label") != nullptr ? *a.Option("--label") : std::string();
  return WithProgress(
      [&](const orvik::OperationControl& control) { return orvik::FormatVolume(type, where, label, control); });
}

CommandRegistration detect_command({"detect", "detect IMAGE|DEVICE [--start S --size N]  the type id and name", Detect});
CommandRegistration info_command({"info", "info IMAGE  the volume's figures", Info});
CommandRegistration bitmap_command({"bitmap", "bitmap IMAGE [--out FILE]  the used blocks", BitmapCommand});
CommandRegistration check_command({"check", "check IMAGE  exit 0 when the volume is sound", Check});
CommandRegistration image_command({"image", "image IMAGE OUT  copy the used blocks into a sparse file", Image});
CommandRegistration copy_command({"copy", "copy SRC DST [--size N]  copy a volume", Copy});
CommandRegistration resize_command({"resize", "resize IMAGE --size N [--start S]  resize a volume in place", Resize});
CommandRegistration format_command({"format", "format TYPE IMAGE [--label L]  write a new volume", Format});

}  // namespace

}  // namespace orvik_cli
