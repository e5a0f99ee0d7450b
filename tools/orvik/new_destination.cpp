// A copy's or merge's destination: the sector size it counts in; a path that does not exist yet made a sparse image file of the requested size for one run.
#include "new_destination.h"

#include "arguments.h"

#include <orvik/messages.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvik_cli {

uint32_t DestinationSectorSize(const orvik::VolumeLocation& from, const orvik::VolumeLocation& to) {
  if (to.file_sector_size != 0) return to.file_sector_size;
  // Counted as the engine counts a destination: in the source file's sector size.
  struct stat st;
  orvik::VolumeSummary summary;
  const bool file = stat(from.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return file && orvik::DetectVolume(from, summary).GetCode() == 0 && summary.sector_size != 0 ? summary.sector_size
                                                                                                 : 512;
}

bool PrepareNewDestination(const std::string& verb, const orvik::VolumeLocation& from,
                           const orvik::VolumeLocation& to, int& status,
                           std::function<Common::Error(const orvik::OperationControl&)>& operation) {
  struct stat st;
  if (stat(to.path.c_str(), &st) == 0 || errno != ENOENT) return true;  // the engine judges what is there
  if (to.size == 0) {
    std::fprintf(stderr, "orvik: %s: %s does not exist; give --to-size SECTORS to create it as a sparse image file\n",
                 verb.c_str(), to.path.c_str());
    status = kExitUsage;
    return false;
  }
  const uint32_t sector = DestinationSectorSize(from, to);
  const uint64_t sectors = to.start + to.size;
  if (sectors < to.size || sectors > UINT64_MAX / sector || sectors * sector > static_cast<uint64_t>(INT64_MAX)) {
    std::fprintf(stderr, "orvik: %s: --to and --to-size reach beyond any file\n", verb.c_str());
    status = kExitUsage;
    return false;
  }
  const std::string path = to.path;
  const uint64_t bytes = sectors * sector;
  std::function<Common::Error(const orvik::OperationControl&)> run = operation;
  operation = [path, bytes, run](const orvik::OperationControl& control) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
      const std::string text = "cannot create " + path + " as a sparse image file of " + std::to_string(bytes) +
                               " bytes: " + std::strerror(errno);
      if (fd >= 0) {
        close(fd);
        unlink(path.c_str());
      }
      return Common::Error(1, 0x31000090, 0x70004, orvik::Utf8ToUtf16(text).c_str());
    }
    close(fd);
    Common::Error e = run(control);
    if (e.GetCode() != 0) unlink(path.c_str());
    return e;
  };
  return true;
}

}  // namespace orvik_cli
