// Example program built against the installed liborvik: detects the file system of an image or device and prints the volume's summary.
//
//   volume_summary PATH [START_SECTOR [SIZE_IN_SECTORS]]
//
// Exit status: 0 when the volume was recognised and its check found it sound, 1 when detection or
// the check failed or found damage, 2 on a usage error.
#include <orvik/engine.h>
#include <orvik/error.h>
#include <orvik/version.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The texts of an error chain, first record first ("Read error <- No such file or directory").
std::string Describe(const Common::Error& error) {
  std::string text;
  for (Common::Error record = error; !record.IsEmpty(); record = record.Inner()) {
    Common::Utf16String units;
    record.GetText(units);
    if (!text.empty()) text += " <- ";
    for (unsigned short unit : units) text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    char code[24];
    std::snprintf(code, sizeof code, " (0x%x)", static_cast<unsigned>(record.GetCode()));
    text += code;
  }
  return text;
}

bool ParseSectors(const char* word, uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(word, &end, 10);
  if (errno != 0 || end == word || *end != 0 || word[0] == '-') return false;
  out = value;
  return true;
}

void PrintSummary(const orvik::VolumeSummary& s) {
  std::printf("type: %s\n", s.type_name.c_str());
  std::printf("label: %s\n", s.label.c_str());
  std::printf("sector size: %u\n", s.sector_size);
  std::printf("block size: %u\n", s.block_size);
  std::printf("blocks: %llu\n", static_cast<unsigned long long>(s.blocks));
  std::printf("used blocks: %llu\n", static_cast<unsigned long long>(s.used_blocks));
  std::printf("free blocks: %llu\n", static_cast<unsigned long long>(s.free_blocks));
  std::printf("files: %llu\n", static_cast<unsigned long long>(s.files));
  std::printf("directories: %llu\n", static_cast<unsigned long long>(s.directories));
  std::printf("checks: %s\n", s.checks.c_str());
  for (const orvik::CheckFinding& finding : s.findings)
    std::printf("finding: %s: %s\n", finding.where.c_str(), finding.what.c_str());
  std::printf("sound: %s\n", s.checked && s.findings.empty() ? "yes" : "no");
}

}  // namespace

int main(int argc, char** argv) {
  orvik::VolumeLocation where;
  if (argc < 2 || argc > 4 || (argc > 2 && !ParseSectors(argv[2], where.start)) ||
      (argc > 3 && !ParseSectors(argv[3], where.size))) {
    std::fprintf(stderr, "usage: %s PATH [START_SECTOR [SIZE_IN_SECTORS]]\n", argv[0]);
    return 2;
  }
  where.path = argv[1];

  std::printf("library: liborvik %s\n", orvik::GetLibraryVersion());

  // Detection reads the superblock only.
  orvik::VolumeSummary detected;
  Common::Error error = orvik::DetectVolume(where, detected);
  if (!error.IsEmpty()) {
    std::fprintf(stderr, "%s: detection failed: %s\n", where.path.c_str(), Describe(error).c_str());
    return 1;
  }
  std::printf("detected: %s\n", detected.type_name.c_str());
  if (detected.type == 0) {
    std::printf("no file system found%s%s\n", detected.rejected_family.empty() ? "" : "; refused signature of ",
                detected.rejected_family.c_str());
    return 1;
  }

  // The check reads the control structures too and fills the figures.
  orvik::VolumeSummary summary;
  error = orvik::CheckVolume(where, summary);
  if (!error.IsEmpty()) {
    std::fprintf(stderr, "%s: the %s volume could not be checked: %s\n", where.path.c_str(),
                 summary.type_name.c_str(), Describe(error).c_str());
    return 1;
  }
  PrintSummary(summary);
  return summary.checked && summary.findings.empty() ? 0 : 1;
}
