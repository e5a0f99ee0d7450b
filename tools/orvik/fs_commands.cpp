// orvik commands over the file-system engine: detect, info, bitmap, check, image, copy, merge, resize, format.
#include "arguments.h"
#include "command.h"
#include "common_options.h"
#include "new_destination.h"
#include "verdict.h"

#include <orvik/engine.h>
#include <orvik/error.h>

#include <fcntl.h>
#include <endian.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace orvik_cli {

namespace {

constexpr int kInternalErrorCode = 0x70001;
constexpr int kUnsupportedFileSystemCode = 0x70010;

const OptionSpec kStart{"--start", "SECTOR"};
const OptionSpec kSize{"--size", "SECTORS"};

// The volume named by word `at` with its --start and --size.
bool Location(const std::string& command, const Arguments& a, size_t at, orvik::VolumeLocation& where) {
  where.path = a.words[at];
  where.file_sector_size = SectorSizeOption();
  return OptionNumber(command, a, "--start", where.start) && OptionNumber(command, a, "--size", where.size);
}

// A warning for unformatted space that holds a signature its processor refused.
void WarnRejected(const std::string& path, const orvik::VolumeSummary& s) {
  if (s.rejected_family.empty()) return;
  std::fprintf(stderr, "orvik: warning: %s holds the signature of %s, but the volume was refused: %s\n",
               path.c_str(), s.rejected_family.c_str(), DescribeError(s.rejection).c_str());
}

const char* kDetectUsage = "detect IMAGE|DEVICE [--start SECTOR] [--size SECTORS]";

int Detect(const std::vector<std::string>& args) {
  Arguments a;
  orvik::VolumeLocation where;
  if (!ParseArguments("detect", args, {kStart, kSize}, 1, 1, a) || !Location("detect", a, 0, where))
    return Usage(kDetectUsage);
  orvik::VolumeSummary summary;
  Common::Error e = orvik::DetectVolume(where, summary);
  if (e.GetCode() != 0) {
    if (summary.type != 0) return Fail("detect " + where.path + ": the " + summary.type_name + " volume was refused", e);
    return Fail("detect " + where.path, e);
  }
  std::printf("%u %s\n", summary.type, summary.type_name.c_str());
  std::printf("checks: %s\n", summary.checks.c_str());
  WarnRejected(where.path, summary);
  return 0;
}

// The unit of the processor's blocks: FAT and NTFS count clusters.
const char* BlockUnit(const orvik::VolumeSummary& s) {
  const std::string& t = s.type_name;
  return t == "vfat" || t == "fat12" || t == "fat16" || t == "fat32" || t == "ntfs" ? "clusters" : "blocks";
}

// Every figure with its unit: bytes, sectors, blocks (clusters), or a count.
void PrintSummary(const orvik::VolumeSummary& s) {
  const auto number = [](const char* name, uint64_t value, const char* unit) {
    std::printf("%s: %llu%s%s\n", name, static_cast<unsigned long long>(value), unit[0] != 0 ? " " : "", unit);
  };
  const char* unit = BlockUnit(s);
  std::printf("type: %u %s\n", s.type, s.type_name.c_str());
  number("sector size", s.sector_size, "bytes");
  number("block size", s.block_size, "bytes");
  number("size", s.fs_size, "sectors");
  number("blocks", s.blocks, unit);
  number("used blocks", s.used_blocks, unit);
  number("free blocks", s.free_blocks, unit);
  number("files", s.files, "files");
  number("directories", s.directories, "directories");
  if (s.minimal_size != 0)
    number("minimal size", s.minimal_size, "sectors");
  else
    std::printf("minimal size: not known\n");
  std::printf("label: %s\n", s.label.c_str());
  // The processor's layout and condition bits (ReiserFS 0x200: the 3.5 layout).
  if (s.flags != 0) std::printf("flags: 0x%x\n", s.flags);
  if (s.ext.groups != 0) {
    number("block groups", s.ext.groups, "groups");
    number("blocks per group", s.ext.blocks_per_group, "blocks");
    number("inodes per group", s.ext.inodes_per_group, "inodes");
    number("inodes", s.ext.inodes, "inodes");
    number("inode size", s.ext.inode_size, "bytes");
    number("first data block", s.ext.first_data_block, "(block number)");
    number("descriptor blocks", s.ext.descriptor_blocks, "blocks");
    if (s.ext.journal_inode != 0)
      number("journal inode", s.ext.journal_inode, "(inode number)");
    else
      std::printf("journal inode: none\n");
  }
}

const char* kInfoUsage = "info IMAGE|DEVICE [--start SECTOR] [--size SECTORS]";

int Info(const std::vector<std::string>& args) {
  Arguments a;
  orvik::VolumeLocation where;
  if (!ParseArguments("info", args, {kStart, kSize}, 1, 1, a) || !Location("info", a, 0, where))
    return Usage(kInfoUsage);
  orvik::VolumeSummary summary;
  std::vector<uint8_t> bits;
  uint32_t count = 0;
  orvik::UsedBlocksOptions figures;
  figures.figures_only = true;
  Common::Error e = orvik::GetUsedBlocks(where, bits, count, summary, figures);
  std::string checks;
  if (e.GetCode() != 0) {
    // Only a processor that does not read its control structures yet falls
    // back to the superblock's figures; a damaged volume is an error.
    orvik::VolumeSummary detected;
    const bool found = orvik::DetectVolume(where, detected).GetCode() == 0;
    const std::string what = "info " + where.path + (detected.type != 0 ? ": the " + detected.type_name + " volume" : "");
    if (e.GetCode() != kInternalErrorCode && e.GetCode() != kUnsupportedFileSystemCode)
      return Fail(what + (detected.type != 0 ? " is damaged or refused" : ""), e);
    if (!found) return Fail(what, e);
    summary = detected;
    checks = "superblock only (control structures not read: " + DescribeError(e) + ")";
  } else {
    checks = summary.checks;
  }
  PrintSummary(summary);
  std::printf("checks: %s\n", checks.c_str());
  WarnRejected(where.path, summary);
  return 0;
}

// Writes the bitmap bytes into `path`, which must not be the source's storage
// and must be a regular file (created when missing).
bool WriteBitmapFile(const std::string& source, const std::string& path, const std::vector<uint8_t>& bits) {
  Common::Error e = orvik::CheckOutputIsNotSource(source, path);
  if (e.GetCode() != 0) {
    Fail("bitmap " + source + " --out " + path, e);
    return false;
  }
  struct stat st;
  const char* why = nullptr;
  int error_number = 0;
  // A FIFO is refused before the open, which would wait for a reader or fail with a stale cause.
  int fd = -1;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if ((fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644)) < 0) {
    error_number = errno;
  } else if (fstat(fd, &st) != 0) {
    error_number = errno;
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (orvik::CheckOutputIsNotSource(source, "/proc/self/fd/" + std::to_string(fd)).GetCode() != 0) {
    why = "it is the source's storage";
  } else if (ftruncate(fd, 0) != 0) {
    error_number = errno;
  } else {
    size_t done = 0;
    while (done < bits.size() && error_number == 0) {
      const ssize_t w = write(fd, bits.data() + done, bits.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) error_number = w < 0 ? errno : ENOSPC;
      else done += static_cast<size_t>(w);
    }
  }
  if (fd >= 0 && close(fd) != 0 && why == nullptr && error_number == 0) error_number = errno;
  if (why == nullptr && error_number == 0) return true;
  std::fprintf(stderr, "orvik: bitmap %s: cannot write %s: %s\n", source.c_str(), path.c_str(),
               why != nullptr ? why : std::strerror(error_number));
  return false;
}

// Prints the count line and then the used blocks of `bits` (block i at bit
// i % 8 of byte i / 8; bits past `count` ignored) as ranges, one line each.
// Block 0 starts the volume: on FAT the blocks over the reserved area, tables
// and fixed root are used, and the count may differ from info's used
// clusters. Runs are found a 64-bit word at a time and the lines written
// through one buffer.
void PrintUsedBlocks(const std::vector<uint8_t>& bits, uint32_t count, uint32_t block_size) {
  const size_t bytes = std::min<size_t>(bits.size(), (size_t{count} + 7) / 8);
  // The bits of blocks [8 * i, 8 * i + 64) as one word, blocks past the count clear.
  const auto word_at = [&](size_t i) {
    uint64_t w = 0;
    if (i + 8 <= bytes) {
      std::memcpy(&w, bits.data() + i, 8);
      w = le64toh(w);
    } else {
      for (size_t b = i; b < bytes; ++b) w |= uint64_t{bits[b]} << (8 * (b - i));
    }
    const uint64_t first = uint64_t{i} * 8;
    if (first + 64 > count) w &= count > first ? (~uint64_t{0} >> (64 - (count - first))) : 0;
    return w;
  };
  uint64_t set = 0;
  for (size_t i = 0; i < bytes; i += 8) set += static_cast<uint64_t>(__builtin_popcountll(word_at(i)));
  std::printf("blocks: %u used: %llu block size: %u bytes\n", count, static_cast<unsigned long long>(set), block_size);
  // The next block at or after `from` whose bit is `value` (count when none).
  const auto next = [&](uint64_t from, bool value) -> uint64_t {
    while (from < count) {
      const size_t i = static_cast<size_t>(from / 64) * 8;
      uint64_t w = word_at(i);
      if (!value) w = ~w;
      w &= ~uint64_t{0} << (from % 64);
      if (w != 0) return std::min<uint64_t>(uint64_t{i} * 8 + static_cast<uint64_t>(__builtin_ctzll(w)), count);
      from = uint64_t{i} * 8 + 64;
    }
    return count;
  };
  std::string out;
  char line[48];
  for (uint64_t i = next(0, true); i < count; i = next(i, true)) {
    const uint64_t j = next(i + 1, false);
    const int n = j - i == 1 ? std::snprintf(line, sizeof line, "%llu\n", static_cast<unsigned long long>(i))
                             : std::snprintf(line, sizeof line, "%llu-%llu\n", static_cast<unsigned long long>(i),
                                             static_cast<unsigned long long>(j - 1));
    out.append(line, static_cast<size_t>(n));
    if (out.size() >= 1 << 16) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
    i = j;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

const char* kBitmapUsage = "bitmap IMAGE|DEVICE [--out FILE] [--start SECTOR] [--size SECTORS] [--no-swap-files]";

int BitmapCommand(const std::vector<std::string>& args) {
  orvik::UsedBlocksOptions options;
  const std::vector<std::string> rest = WithoutFlag(args, "--no-swap-files", options.exclude_swap_files);
  Arguments a;
  orvik::VolumeLocation where;
  if (!ParseArguments("bitmap", rest, {{"--out", "FILE"}, kStart, kSize}, 1, 1, a) || !Location("bitmap", a, 0, where))
    return Usage(kBitmapUsage);
  const std::string* out = a.Option("--out");
  // The output is refused before the source is even read when it is the source.
  if (out != nullptr) {
    Common::Error e = orvik::CheckOutputIsNotSource(where.path, *out);
    if (e.GetCode() != 0) return Fail("bitmap " + where.path + " --out " + *out, e);
  }
  orvik::VolumeSummary summary;
  std::vector<uint8_t> bits;
  uint32_t count = 0;
  Common::Error e = orvik::GetUsedBlocks(where, bits, count, summary, options);
  if (e.GetCode() != 0) return Fail("bitmap " + where.path, e);
  // Every sector "used" is no bitmap of a volume: refused or blank space fails.
  if (summary.type == 0) {
    std::fprintf(stderr, "orvik: bitmap %s: %s\n", where.path.c_str(), RefusalOf(summary).c_str());
    return kExitFailed;
  }
  if (out != nullptr && !WriteBitmapFile(where.path, *out, bits)) return kExitFailed;
  PrintUsedBlocks(bits, count, summary.block_size);
  return 0;
}

const char* kImageUsage = "image IMAGE|DEVICE OUT [--start SECTOR] [--size SECTORS] [--raw]";

int Image(const std::vector<std::string>& args) {
  if (HasSelectionOptions(args)) return ImageSelected(args);
  bool raw = false;
  const std::vector<std::string> rest = WithoutFlag(args, "--raw", raw);
  Arguments a;
  orvik::VolumeLocation where;
  if (!ParseArguments("image", rest, {kStart, kSize}, 2, 2, a) || !Location("image", a, 0, where))
    return Usage(kImageUsage);
  const std::string out = a.words[1];
  // Space no processor reads is copied whole (a raw copy), which is said;
  // a signature whose processor refused the volume is a failure unless the
  // raw copy was asked for.
  orvik::VolumeSummary detected;
  const RawCopy copy = DecideRawCopy(where, raw, detected);
  if (copy == RawCopy::kRefused) return kExitFailed;
  const int status =
      RunLongOperation("image " + where.path + " into " + out, Destination{"the output " + out, out, false},
                       [&](const orvik::OperationControl& control) { return orvik::ImageVolume(where, out, control); });
  if (status == 0 && copy == RawCopy::kRaw) ReportRawCopy(where, out, detected);
  return status;
}

const char* kCopyUsage =
    "copy SRC DST [--start SECTOR] [--size SECTORS] [--to SECTOR] [--to-size SECTORS] [--cluster-size BYTES] "
    "[--fat-type fat12|fat16|fat32] [--ext-type ext2|ext3|ext4] [--file-type on|off] [--select PATH]... "
    "[--exclude PATH]... "
    "[--rules FILE]  "
    "(--start/--size: the source's place; --to/--to-size: the destination's, --to-size defaulting to --size; "
    "--cluster-size: FAT and NTFS, a new cluster size; --fat-type: FAT only, a new variant; --ext-type: Ext only, a "
    "new Ext type (the journal dropped or added); --file-type: Ext only, directory entries with or without file "
    "types; SRC and DST the same "
    "image or device: a move in place, overlapping or not; --select/--exclude/--rules as for image: NTFS and FAT, "
    "DST keeps only the selected files, on storage of its own)";

// --cluster-size BYTES of copy and resize.
bool ClusterSizeOption(const char* verb, const Arguments& a, uint32_t& bytes) {
  uint64_t value = 0;
  if (!OptionNumber(verb, a, "--cluster-size", value)) return false;
  if (value > 0xFFFFFFFFu) {
    std::fprintf(stderr, "orvik: %s: --cluster-size takes at most 4294967295\n", verb);
    return false;
  }
  bytes = static_cast<uint32_t>(value);
  return true;
}

// --fat-type fat12|fat16|fat32 of copy and merge.
bool FatTypeOption(const char* verb, const Arguments& a, orvik::CopyOptions& options) {
  const std::string* type = a.Option("--fat-type");
  if (type == nullptr) return true;
  if (*type == "fat12" || *type == "fat16") {
    options.fs_type = orvik::FSTypeIdFromName("fat16");
    options.fat_bits = *type == "fat12" ? 12 : 16;
    return true;
  }
  if (*type == "fat32") {
    options.fs_type = orvik::FSTypeIdFromName("fat32");
    return true;
  }
  std::fprintf(stderr, "orvik: %s: --fat-type takes fat12, fat16 or fat32, not %s\n", verb, type->c_str());
  return false;
}

// --ext-type ext2|ext3|ext4: the Ext type of a copy's destination.
bool ExtTypeOption(const char* verb, const Arguments& a, orvik::CopyOptions& options) {
  const std::string* type = a.Option("--ext-type");
  if (type == nullptr) return true;
  if (a.Option("--fat-type") != nullptr) {
    std::fprintf(stderr, "orvik: %s: give --fat-type or --ext-type, not both\n", verb);
    return false;
  }
  if (*type == "ext2" || *type == "ext3" || *type == "ext4") {
    options.fs_type = orvik::FSTypeIdFromName(type->c_str());
    return true;
  }
  std::fprintf(stderr, "orvik: %s: --ext-type takes ext2, ext3 or ext4, not %s\n", verb, type->c_str());
  return false;
}

int Copy(const std::vector<std::string>& args) {
  orvik::FileSelection selection;
  std::vector<std::string> words;
  int refused = 0;
  if (!TakeSelectionOptions("copy", args, selection, words, refused)) return refused < 0 ? Usage(kCopyUsage) : refused;
  Arguments a;
  if (!ParseArguments("copy", words,
                      {kStart, kSize, {"--to", "SECTOR"}, {"--to-size", "SECTORS"}, {"--cluster-size", "BYTES"},
                       {"--fat-type", "TYPE"}, {"--ext-type", "TYPE"}, {"--file-type", "on|off"}},
                      2, 2, a))
    return Usage(kCopyUsage);
  orvik::VolumeLocation from, to;
  from.path = a.words[0];
  to.path = a.words[1];
  from.file_sector_size = to.file_sector_size = SectorSizeOption();
  if (!OptionNumber("copy", a, "--start", from.start) || !OptionNumber("copy", a, "--size", from.size) ||
      !OptionNumber("copy", a, "--to", to.start))
    return Usage(kCopyUsage);
  to.size = from.size;
  orvik::CopyOptions options;
  if (!OptionNumber("copy", a, "--to-size", to.size) || !ClusterSizeOption("copy", a, options.cluster_size))
    return Usage(kCopyUsage);
  if (!FatTypeOption("copy", a, options) || !ExtTypeOption("copy", a, options)) return Usage(kCopyUsage);
  if (const std::string* file_type = a.Option("--file-type")) {
    if (*file_type != "on" && *file_type != "off") {
      std::fprintf(stderr, "orvik: copy: --file-type takes on or off, not %s\n", file_type->c_str());
      return Usage(kCopyUsage);
    }
    options.ext_file_type = *file_type == "on" ? 1 : 0;
  }
  if (HasSelectionOptions(args)) options.selection = &selection;
  const uint32_t source_cluster = BlockSizeOf(from);
  // The written volume is read back where the engine placed it, counted in
  // the destination's sector size, not in the one its file's start records.
  orvik::VolumeLocation written = to;
  written.file_sector_size = DestinationSectorSize(from, to);
  std::function<Common::Error(const orvik::OperationControl&)> copy = [&](const orvik::OperationControl& control) {
    Common::Error e = orvik::CopyVolume(from, to, options, control);
    if (control.volume_start != nullptr) written.start = *control.volume_start;
    return e;
  };
  int refusal = 0;
  if (!PrepareNewDestination("copy", from, to, refusal, copy)) return refusal;
  const int status = RunPlacedOperation("copy " + from.path + " to " + to.path,
                                        Destination{"the destination " + to.path, to.path, from.path == to.path},
                                        to.start, copy);
  if (status == 0 && options.cluster_size == 0) NoteClusterChange(source_cluster, BlockSizeOf(written));
  return status;
}

const char* kMergeUsage =
    "merge FIRST SECOND DST --folder NAME [--to-size SECTORS] [--cluster-size BYTES] [--fat-type fat12|fat16|fat32]  "
    "(FAT only: DST, an existing image file or device of the new volume's size, or --to-size, receives all of FIRST "
    "and the whole tree of SECOND in the new root folder NAME, made safe for a directory and unique there with "
    "\" (2)\", \" (3)\" ...; FIRST and SECOND are only read; the variant is FIRST's unless --fat-type says)";

int Merge(const std::vector<std::string>& args) {
  Arguments a;
  if (!ParseArguments("merge", args,
                      {{"--folder", "NAME"}, {"--to-size", "SECTORS"}, {"--cluster-size", "BYTES"},
                       {"--fat-type", "TYPE"}},
                      3, 3, a))
    return Usage(kMergeUsage);
  const std::string* folder = a.Option("--folder");
  if (folder == nullptr || folder->empty()) {
    std::fprintf(stderr, "orvik: merge: --folder NAME is required\n");
    return Usage(kMergeUsage);
  }
  orvik::VolumeLocation first, second, to;
  first.path = a.words[0];
  second.path = a.words[1];
  to.path = a.words[2];
  first.file_sector_size = second.file_sector_size = to.file_sector_size = SectorSizeOption();
  orvik::CopyOptions options;
  if (!OptionNumber("merge", a, "--to-size", to.size) || !ClusterSizeOption("merge", a, options.cluster_size))
    return Usage(kMergeUsage);
  if (!FatTypeOption("merge", a, options)) return Usage(kMergeUsage);
  std::function<Common::Error(const orvik::OperationControl&)> merge = [&](const orvik::OperationControl& control) {
    return orvik::MergeVolumes(first, second, to, *folder, options, control);
  };
  int status = 0;
  if (!PrepareNewDestination("merge", first, to, status, merge)) return status;
  return RunLongOperation("merge " + second.path + " into " + first.path + " as " + to.path,
                          Destination{"the destination " + to.path, to.path, false}, merge);
}

const char* kResizeUsage = "resize IMAGE|DEVICE --size SECTORS [--start SECTOR] [--cluster-size BYTES]";

int Resize(const std::vector<std::string>& args) {
  Arguments a;
  if (!ParseArguments("resize", args, {kSize, kStart, {"--cluster-size", "BYTES"}}, 1, 1, a))
    return Usage(kResizeUsage);
  orvik::CopyOptions options;
  if (!ClusterSizeOption("resize", a, options.cluster_size)) return Usage(kResizeUsage);
  if (a.Option("--size") == nullptr) {
    std::fprintf(stderr, "orvik: resize: --size is required\n");
    return Usage(kResizeUsage);
  }
  orvik::VolumeLocation where;
  uint64_t size = 0;
  where.path = a.words[0];
  where.file_sector_size = SectorSizeOption();
  if (!OptionNumber("resize", a, "--start", where.start) || !OptionNumber("resize", a, "--size", size))
    return Usage(kResizeUsage);
  const uint32_t source_cluster = BlockSizeOf(where);
  orvik::VolumeLocation written = where;
  written.size = size;
  const int status = RunPlacedOperation("resize " + where.path + " to " + std::to_string(size) + " sectors",
                                        Destination{"", where.path, true}, where.start,
                                        [&](const orvik::OperationControl& control) {
                                          Common::Error e = orvik::ResizeVolume(where, size, options, control);
                                          if (control.volume_start != nullptr) written.start = *control.volume_start;
                                          return e;
                                        });
  if (status == 0 && options.cluster_size == 0) NoteClusterChange(source_cluster, BlockSizeOf(written));
  return status;
}

const char* kFormatUsage =
    "format TYPE IMAGE|DEVICE [--label LABEL] [--block-size BYTES] [--bytes-per-inode BYTES] [--start SECTOR] "
    "[--size SECTORS] [--cluster-size BYTES] [--boot-code N]";

int Format(const std::vector<std::string>& args) {
  Arguments a;
  orvik::VolumeLocation where;
  orvik::FormatOptions options;
  uint64_t block_size = 0, bytes_per_inode = 0;
  if (!ParseArguments("format", args,
                      {{"--label", "LABEL"}, {"--block-size", "BYTES"}, {"--bytes-per-inode", "BYTES"}, kStart, kSize,
                       {"--cluster-size", "BYTES"}, {"--boot-code", "N"}},
                      2, 2, a) ||
      !Location("format", a, 1, where) || !OptionNumber("format", a, "--block-size", block_size) ||
      !OptionNumber("format", a, "--bytes-per-inode", bytes_per_inode))
    return Usage(kFormatUsage);
  // --cluster-size is the FAT and NTFS name of the block size.
  if (a.Option("--cluster-size") != nullptr) {
    if (block_size != 0) {
      std::fprintf(stderr, "orvik: format: give --block-size or --cluster-size, not both\n");
      return Usage(kFormatUsage);
    }
    if (!OptionNumber("format", a, "--cluster-size", block_size)) return Usage(kFormatUsage);
  }
  if (block_size > 0xFFFFFFFFu || bytes_per_inode > 0xFFFFFFFFu) {
    std::fprintf(stderr, "orvik: format: --block-size and --bytes-per-inode take at most 4294967295\n");
    return Usage(kFormatUsage);
  }
  options.block_size = static_cast<uint32_t>(block_size);
  options.bytes_per_inode = static_cast<uint32_t>(bytes_per_inode);
  // The boot code of a FAT volume: 0 none, 1 to 8 the stored loader kinds.
  uint64_t boot_code = 0;
  if (!OptionNumber("format", a, "--boot-code", boot_code)) return Usage(kFormatUsage);
  if (boot_code > 8) {
    std::fprintf(stderr, "orvik: format: --boot-code takes 0 to 8 (0 none, 1 DOS, 2 CMLDR, 3 NTLDR, 4 BOOTMGR, "
                         "5 PTS-DOS, 6-8 boot managers)\n");
    return Usage(kFormatUsage);
  }
  options.boot_code = static_cast<uint32_t>(boot_code);
  if (a.words[0] == "fat12") options.fat_bits = 12;
  if (a.words[0] == "fat16") options.fat_bits = 16;
  const uint32_t type = orvik::FSTypeIdFromName(a.words[0].c_str());
  if (type == 0xFFFFFFFFu) {
    std::fprintf(stderr, "orvik: format: unknown file-system type %s\n", a.words[0].c_str());
    return kExitUsage;
  }
  const std::string label = a.Option("--label") != nullptr ? *a.Option("--label") : std::string();
  return RunLongOperation("format " + where.path + " as " + a.words[0], Destination{"", where.path, false},
                          [&](const orvik::OperationControl& control) {
                            return orvik::FormatVolume(type, where, label, options, control);
                          });
}

CommandRegistration detect_command({"detect", std::string(kDetectUsage) + "  the type id and name", Detect});
CommandRegistration info_command({"info", std::string(kInfoUsage) + "  the volume's figures", Info});
CommandRegistration bitmap_command({"bitmap", std::string(kBitmapUsage) + "  the used blocks", BitmapCommand});
CommandRegistration image_command(
    {"image", std::string(kImageUsage) + "  write the used blocks into OUT, a sparse file (or a device) of the volume's size that is a valid volume by itself; or " + kImageSelectedUsage + "  only the selected files (ext, fat, ntfs; a directory selects what is below it)", Image});
CommandRegistration merge_command({"merge", std::string(kMergeUsage) + "  merge two FAT volumes into a third", Merge});
CommandRegistration copy_command({"copy", std::string(kCopyUsage) + "  copy a volume", Copy});
CommandRegistration resize_command({"resize", std::string(kResizeUsage) + "  resize a volume in place", Resize});
CommandRegistration format_command({"format", std::string(kFormatUsage) + "  write a new volume", Format});

}  // namespace

}  // namespace orvik_cli
