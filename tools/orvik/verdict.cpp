// orvik check, with fsck's exit statuses, and the refusal of verbs on volumes no processor reads.
#include "verdict.h"

#include "arguments.h"
#include "command.h"
#include "common_options.h"

#include <orvik/engine.h>
#include <orvik/error.h>

#include <cstdio>
#include <string>
#include <vector>

namespace orvik_cli {

namespace {

constexpr int kCanceledCode = 0x70022;

// "(the volume can still be read)" or "(the volume cannot be read as it is)".
const char* Readability(bool readable) {
  return readable ? "(the volume can still be read)" : "(the volume cannot be read as it is)";
}

const char* kCheckUsage = "check IMAGE|DEVICE [--start SECTOR] [--size SECTORS] [--snapshot]";

// Prints the verdict and returns the status:
//   0  sound: "clean: TYPE-ID NAME"
//   4  damaged: "damaged: TYPE-ID NAME", then one line per finding
//      ("finding: WHERE: WHAT (readability)") or the damage that stopped the
//      check ("damage: ERROR CHAIN (...)"; the chain names the place)
//   8  not checked: refused, no file system, an I/O error (the reason on stderr)
//  16  usage
//  32  cancelled
int Check(const std::vector<std::string>& args) {
  Arguments a;
  orvik::VolumeLocation where;
  orvik::CheckOptions options;
  const std::vector<std::string> rest = WithoutFlag(args, "--snapshot", options.snapshot);
  if (!ParseArguments("check", rest, {{"--start", "SECTOR"}, {"--size", "SECTORS"}}, 1, 1, a)) {
    Usage(kCheckUsage);
    return orvik::kCheckUsage;
  }
  where.path = a.words[0];
  where.file_sector_size = SectorSizeOption();
  if (!OptionNumber("check", a, "--start", where.start) || !OptionNumber("check", a, "--size", where.size)) {
    Usage(kCheckUsage);
    return orvik::kCheckUsage;
  }
  orvik::VolumeSummary summary;
  Common::Error e;
  // Only a cancellation goes back to the runner, which then reports the signal.
  const int run = RunLongOperation("check " + where.path, "the check", [&](const orvik::OperationControl& control) {
    e = orvik::CheckVolume(where, summary, control, options);
    return e.GetCode() == kCanceledCode ? e : Common::Error();
  });
  if (run != 0 || e.GetCode() == kCanceledCode) return orvik::kCheckCanceled;
  const int status = orvik::CheckStatusOf(e, summary);
  switch (status) {
    case orvik::kCheckSound:
      std::printf("clean: %u %s\n", summary.type, summary.type_name.c_str());
      break;
    case orvik::kCheckDamaged:
      std::printf("damaged: %u %s\n", summary.type, summary.type_name.c_str());
      for (const orvik::CheckFinding& f : summary.findings)
        std::printf("finding: %s: %s %s\n", f.where.c_str(), f.what.c_str(), Readability(f.readable));
      if (e.GetCode() != 0)
        std::printf("damage: %s (the check stopped there) %s\n", DescribeError(e).c_str(), Readability(false));
      break;
    default: {
      std::string why = RefusalOf(summary);
      if (e.GetCode() != 0 && summary.rejected_family.empty())
        why = (summary.type != 0 ? "the " + summary.type_name + " volume could not be read: " : std::string()) +
              DescribeError(e);
      std::fprintf(stderr, "orvik: check %s: could not be checked: %s\n", where.path.c_str(), why.c_str());
      return status;
    }
  }
  std::printf("checks: %s\n", summary.checks.c_str());
  return status;
}

CommandRegistration check_command(
    {"check", std::string(kCheckUsage) +
                  "  exit 0 sound, 4 damaged or findings (printed with where), 8 not checked (refused, no file "
                  "system, I/O error), 16 usage, 32 cancelled",
     Check});

}  // namespace

std::string RefusalOf(const orvik::VolumeSummary& summary) {
  if (!summary.rejected_family.empty() && summary.type != 0 && summary.rejected_family != summary.type_name)
    return "found the signature of " + summary.rejected_family + ", but the " + summary.type_name +
           " processor refused the volume: " + DescribeError(summary.rejection);
  if (!summary.rejected_family.empty())
    return "the " + summary.rejected_family + " volume was refused: " + DescribeError(summary.rejection);
  if (summary.type == 0) return "no file system found";
  if (!summary.checked && !summary.checks.empty())
    return "only the " + summary.checks + " of a " + summary.type_name +
           " volume can be checked; the rest of its metadata is not walked";
  return std::string();
}

bool VolumeIsReadable(const std::string& verb, const orvik::VolumeLocation& where, orvik::VolumeSummary& summary) {
  Common::Error e = orvik::DetectVolume(where, summary);
  if (e.GetCode() != 0) {
    Fail(verb + " " + where.path + (summary.type != 0 ? ": the " + summary.type_name + " processor refused the volume" : ""), e);
    return false;
  }
  if (summary.type != 0) return true;
  if (!summary.rejected_family.empty()) {
    // DetectVolume reports the signature's family; the refusing type is in the error.
    std::fprintf(stderr, "orvik: %s %s: found the signature of %s, but it was refused: %s\n", verb.c_str(),
                 where.path.c_str(), summary.rejected_family.c_str(), DescribeError(summary.rejection).c_str());
    return false;
  }
  std::fprintf(stderr, "orvik: %s %s: no file system found\n", verb.c_str(), where.path.c_str());
  return false;
}

RawCopy DecideRawCopy(const orvik::VolumeLocation& where, bool raw_asked, orvik::VolumeSummary& summary) {
  Common::Error e = orvik::DetectVolume(where, summary);
  if (e.GetCode() != 0) {
    if (summary.type == 0 || !raw_asked) {
      Fail("image " + where.path +
               (summary.type != 0 ? ": the " + summary.type_name + " processor refused the volume (--raw copies every sector)" : ""),
           e);
      return RawCopy::kRefused;
    }
    summary.rejected_family = summary.type_name;
    summary.rejection = e;
    summary.type = 0;
    return RawCopy::kRaw;
  }
  if (summary.type != 0) return RawCopy::kVolume;
  if (!summary.rejected_family.empty() && !raw_asked) {
    std::fprintf(stderr,
                 "orvik: image %s: found the signature of %s, but it was refused: %s; --raw copies every sector\n",
                 where.path.c_str(), summary.rejected_family.c_str(), DescribeError(summary.rejection).c_str());
    return RawCopy::kRefused;
  }
  return RawCopy::kRaw;
}

void ReportRawCopy(const orvik::VolumeLocation& where, const std::string& out, const orvik::VolumeSummary& summary) {
  const std::string why = summary.rejected_family.empty()
                              ? std::string("no file system found")
                              : "the signature of " + summary.rejected_family + " was refused (" +
                                    DescribeError(summary.rejection) + ")";
  std::fprintf(stderr, "orvik: image %s: %s: every sector was copied into %s as it is (a raw copy)\n",
               where.path.c_str(), why.c_str(), out.c_str());
  std::printf("raw copy: %llu sectors of %u bytes, no file system read\n",
              static_cast<unsigned long long>(summary.fs_size), summary.sector_size);
}

uint32_t BlockSizeOf(const orvik::VolumeLocation& where) {
  orvik::VolumeSummary summary;
  if (orvik::DetectVolume(where, summary).GetCode() != 0 || summary.type == 0) return 0;
  return summary.block_size;
}

void NoteClusterChange(uint32_t before, uint32_t after) {
  if (before == 0 || after == 0 || before == after) return;
  std::printf("cluster size: %u -> %u bytes (the source's cluster size cannot lay out the new size)\n", before, after);
}

}  // namespace orvik_cli
