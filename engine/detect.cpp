// The exported detection entry (a temporary read-only sector device over the path and the driver's detection) and the signature scan behind a refusal.
#include <orvik/engine.h>

#include "engine/detect.h"
#include "engine/engine_errors.h"
#include "engine/file_disk.h"
#include "engine/fs_registry.h"
#include "engine/operation.h"

#include "engine/fs_processor.h"

#include "devices/volid/file_system_guess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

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

// True when the area holds `magic` at byte `offset`.
bool HasMagic(const resizer::PartitionInformation& record, uint64_t offset, const char* magic, size_t size) {
  const uint32_t ss = record.sector_size;
  if (ss == 0 || record.disk == nullptr) return false;
  const uint64_t first = offset / ss, last = (offset + size - 1) / ss;
  if (last >= record.partition_size || last - first > 1) return false;
  std::vector<uint8_t> buffer(size_t{ss} * (last - first + 1));
  try {
    if (record.disk->Op(Fdisk::DiskOp::Read, record.start + first, buffer.data(), last - first + 1).GetCode() != 0)
      return false;
  } catch (...) {
    return false;
  }
  return std::memcmp(buffer.data() + (offset - first * ss), magic, size) == 0;
}

}  // namespace

namespace resizer {

namespace {

// The first of the record's signatures found in the area, or null.
const FSSignature* FoundSignature(const PartitionInformation& record, const FSCapabilities& c) {
  for (size_t i = 0; i < c.signature_count; ++i)
    if (HasMagic(record, c.signatures[i].offset, c.signatures[i].magic, c.signatures[i].magic_size))
      return &c.signatures[i];
  return nullptr;
}

// The type whose volumes carry `s`, when it is one of `family`'s variants;
// otherwise kFSTypeCount.
uint32_t VariantOf(const FSSignature& s, uint32_t family) {
  const uint32_t type = TypeIdOfName(s.variant != nullptr ? s.variant : s.family_name);
  return type < kFSTypeCount && SameFamily(type, family) ? type : kFSTypeCount;
}

}  // namespace

// The families are scanned in the order of their first type id; a family
// found is tried with each of its variants in ascending id order. The
// refusal of the variant the signature belongs to is the one reported; with
// none, the last refusal, unless an earlier one says more.
SignatureRejection FindRejectedSignature(const PartitionInformation& record) {
  SignatureRejection out;
  for (uint32_t type = 0; type < kFSTypeCount; ++type) {
    const FSCapabilities& c = CapabilitiesOf(type);
    bool earlier = false;
    for (uint32_t before = 0; before < type && !earlier; ++before) earlier = SameFamily(before, type);
    if (earlier) continue;
    const FSSignature* s = FoundSignature(record, c);
    if (s == nullptr) continue;
    out.found = true;
    out.family = s->family_name;
    const uint32_t signed_variant = VariantOf(*s, type);
    for (uint32_t variant = type; variant < kFSTypeCount; ++variant) {
      if (variant != type && !SameFamily(variant, type)) continue;
      PartitionInformation probe;
      probe.disk = record.disk;
      probe.sector_size = record.sector_size;
      probe.start = record.start;
      probe.partition_size = record.partition_size;
      probe.fs_size = record.partition_size;
      probe.sectors_per_block = 1;
      Common::Error e = RunGuarded([&] { CreateProcessorForDrive(kOptOpenFromDisk, probe, variant); });
      // The signed variant's refusal stands; otherwise the last refusal is
      // reported, unless an earlier one carries a cause (it says more than a
      // bare refusal) and this one does not.
      const bool signed_refused = out.error.GetCode() != 0 && out.fs_type == signed_variant;
      if (e.GetCode() != 0 && !signed_refused &&
          (variant == signed_variant || out.error.GetCode() == 0 || !e.Inner().IsEmpty() || out.error.Inner().IsEmpty())) {
        out.error = e;
        out.fs_type = variant;
      }
    }
    return out;
  }
  return out;
}

}  // namespace resizer

namespace orvik {

const char* GuessFSFromSuperBlock(const char* path) {
  if (path == nullptr) return nullptr;
  // Opened without blocking, and only a regular file or block device is
  // examined: a FIFO would wait for a writer for ever.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st;
  const int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) || flags < 0 ||
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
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
