// The exported detection entry: a temporary read-only sector device over the path and the driver's detection.
#include <orvik/engine.h>

#include "engine/engine_errors.h"
#include "engine/file_disk.h"
#include "engine/fs_registry.h"
#include "engine/operation.h"

#include "devices/volid/file_system_guess.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr unsigned kSiteFile = 0x31000004;

// The sector device of one detection: positioned reads on a descriptor the
// detection owns; every other request fails.
class TmpStub final : public Fdisk::SimpleDisk {
 public:
  TmpStub(int fd, uint64_t sector_count, uint32_t sector_size)
      : fd_(fd), sector_count_(sector_count), sector_size_(sector_size) {}

  uint32_t GetSectorSize() const override { return sector_size_; }
  uint64_t GetSectorCount() const override { return sector_count_; }

  Common::Error Op(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) override {
    if (op != Fdisk::DiskOp::Read || buffer == nullptr)
      throw Common::Error(1, kSiteFile, resizer::kInternalError, "Internal error: unsupported operation");
    if (count > sector_count_ || sector > sector_count_ - count)
      throw Common::Error(2, kSiteFile, resizer::kInternalError, "Internal error: read outside of device");
    const uint64_t bytes = count * sector_size_;
    uint64_t done = 0;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (done < bytes) {
      ssize_t got = pread(fd_, p + done, static_cast<size_t>(bytes - done), static_cast<off_t>(sector * sector_size_ + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        Common::Error e(3, kSiteFile, resizer::kReadErrorCode, resizer::EngineErrorText(resizer::kReadErrorCode));
        if (got < 0) e.SetErrnoCause(errno);
        throw e;
      }
      done += static_cast<uint64_t>(got);
    }
    return Common::Error();
  }

 private:
  int fd_;
  uint64_t sector_count_;
  uint32_t sector_size_;
};

}  // namespace

namespace orvik {

const char* GuessFSFromSuperBlock(const char* path) {
  if (path == nullptr) return nullptr;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  const char* name = nullptr;
  try {
    uint32_t sector_size = 0;
    uint64_t sector_count = 0;
    // NOTE: the count is the size in bytes over the logical sector size, so a
    // device with 4096-byte sectors is not taken for one 8 times larger.
    if (resizer::MeasureDescriptor(fd, 512, sector_size, sector_count)) {
      TmpStub stub(fd, sector_count, sector_size);
      resizer::PartitionInformation record;
      record.disk = &stub;
      record.sector_size = sector_size;
      record.start = 0;
      record.partition_size = sector_count;
      record.candidate_types = 0xFFFFFFFFu;
      Common::Error result = resizer::DetectFileSystem(record);
      if (result.GetCode() == 0) name = resizer::GetFSTypeName(record.fs_type);
    }
  } catch (...) {
    name = nullptr;
  }
  close(fd);
  return name;
}

namespace {

// The device maps name the file systems of their entries through this
// detection; the device layer cannot call the engine itself.
[[maybe_unused]] const bool g_guesser_installed = (SetFileSystemGuesser(&GuessFSFromSuperBlock), true);

}  // namespace

}  // namespace orvik
