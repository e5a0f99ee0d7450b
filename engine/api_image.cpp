// The exported image calls: a volume's used blocks written into a file or device of their own, finished to a volume.
#include "engine/api_place.h"

#include "engine/api_results.h"
#include "engine/chunk_enumerator.h"
#include "engine/fs_registry.h"
#include "engine/image_selection.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace orvik {

namespace {
constexpr unsigned kSiteFile = 0x31000016;
}  // namespace

using namespace api;

namespace {

// The output of an image: a regular file (truncated once the source has been
// validated, written sparsely) or a block device (written in place).
struct ImageOutput {
  int fd = -1;
  bool device = false;
  resizer::VolumeLock lock;  // exclusive, until the output is closed
  ~ImageOutput() {
    if (fd >= 0) close(fd);
  }
};

constexpr uint64_t kImageBuffer = 4u << 20;
// All-zero stretches of this many bytes (at this alignment in the output) are left as holes.
constexpr uint64_t kHoleUnit = 4096;

bool AllZero(const uint8_t* p, size_t n) { return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0); }

Common::Error OpenImageOutput(const std::string& path, const std::string& source, uint64_t bytes, ImageOutput& out) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !Usable(st.st_mode)) return WrongKind(kSiteFile, 30, resizer::kWriteErrorCode, path, st.st_mode);
  out.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
  if (out.fd < 0) return PathErrno(kSiteFile, 31, resizer::kWriteErrorCode, path, errno);
  if (fstat(out.fd, &st) != 0) return PathErrno(kSiteFile, 32, resizer::kWriteErrorCode, path, errno);
  if (!Usable(st.st_mode)) return WrongKind(kSiteFile, 33, resizer::kWriteErrorCode, path, st.st_mode);
  // What was opened is checked again: the name may have changed since.
  Common::Error e = CheckOutputIsNotSource(source, "/proc/self/fd/" + std::to_string(out.fd));
  if (e.GetCode() != 0) return PathText(kSiteFile, 34, resizer::kWriteErrorCode, path, "is the storage of the source " + source);
  e = out.lock.Acquire(path, out.fd, true, resizer::kWriteErrorCode);
  if (e.GetCode() != 0) return e;
  const int flags = fcntl(out.fd, F_GETFL);
  if (flags < 0 || fcntl(out.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return PathErrno(kSiteFile, 35, resizer::kWriteErrorCode, path, errno);
  out.device = S_ISBLK(st.st_mode);
  if (out.device) {
    uint64_t size = 0;
    if (ioctl(out.fd, BLKGETSIZE64, &size) != 0) return PathErrno(kSiteFile, 36, resizer::kWriteErrorCode, path, errno);
    if (size < bytes)
      return PathText(kSiteFile, 37, resizer::kInvalidPartitionSizeCode, path,
                      "holds " + std::to_string(size) + " bytes; the image needs " + std::to_string(bytes));
    return Common::Error();
  }
  if (ftruncate(out.fd, 0) != 0) return PathErrno(kSiteFile, 38, resizer::kWriteErrorCode, path, errno);
  return Common::Error();
}

// Writes `bytes` at `offset`; on a regular file all-zero hole units are skipped.
void WriteImagePiece(const ImageOutput& out, const std::string& path, const uint8_t* data, uint64_t bytes,
                     uint64_t offset) {
  uint64_t at = 0;
  while (at < bytes) {
    // The next piece ends at the next hole-unit boundary of the output.
    uint64_t end = std::min(bytes, at + kHoleUnit - (offset + at) % kHoleUnit);
    if (!out.device && AllZero(data + at, static_cast<size_t>(end - at))) {
      at = end;
      continue;
    }
    // Gather the following non-zero units into one write.
    while (end < bytes) {
      const uint64_t next = std::min(bytes, end + kHoleUnit);
      if (!out.device && AllZero(data + end, static_cast<size_t>(next - end))) break;
      end = next;
    }
    while (at < end) {
      const ssize_t w = pwrite(out.fd, data + at, static_cast<size_t>(end - at), static_cast<off_t>(offset + at));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw PathErrno(kSiteFile, 39, resizer::kWriteErrorCode, path, w < 0 ? errno : ENOSPC);
      at += static_cast<uint64_t>(w);
    }
  }
}

// The finishing step of an image, run on the written output as a volume of
// its own: the processor's journal step completes it.
//  - An Ext image holds the used blocks only: the superblock and descriptor
//    copies of groups 1 and up are not among them, so the step writes them
//    into the output, which is then a volume by itself.
//  - With a file selection (`kept`: the source's selection, one bit per
//    inode or record) the step of any family turns the output into a volume
//    that holds only the selected files.
//  - A FAT image (`keep_boot`) holds only the FAT copy in use: the step
//    copies it over the other copies, keeping the boot sector's geometry and
//    hidden sectors.
Common::Error FinishImage(const std::string& out_path, uint32_t sector_size, Bitmap* kept, bool keep_boot,
                          const std::atomic<bool>* cancel) {
  Place place;
  Common::Error e = OpenPlace(VolumeLocation{out_path, 0, 0, sector_size}, true, place);
  if (e.GetCode() != 0) return e;
  place.record.cancel = cancel;
  return Guarded([&] {
    std::unique_ptr<resizer::FSProcessor> p =
        resizer::OpenProcessor(resizer::kOptOpenFromDisk, place.record, nullptr, nullptr, nullptr, false, 0, 0);
    if (kept != nullptr) p->SetFileFilter(kept);
    resizer::VolumeParameters keep;
    keep.keep_boot_sectors = true;
    p->ReplayJournal(keep_boot ? &keep : nullptr);
    Common::Error synced = place.disk->Sync();
    if (synced.GetCode() != 0) throw synced;
  });
}

}  // namespace

Common::Error ImageVolume(const VolumeLocation& where, const std::string& out_path, const OperationControl& control) {
  return ImageSelectedVolume(where, out_path, control, nullptr);
}

Common::Error ImageSelectedVolume(const VolumeLocation& where, const std::string& out_path,
                                  const OperationControl& control, resizer::FileTraversalCallback* selection) {
  // The output is compared with the source before it is opened at all.
  Common::Error e = CheckOutputIsNotSource(where.path, out_path);
  if (e.GetCode() == 0) e = resizer::CheckNotBusy(out_path, true, resizer::kWriteErrorCode);
  if (e.GetCode() != 0) return e;
  Place place;
  e = OpenPlace(where, false, place);
  if (e.GetCode() != 0) return e;
  place.record.cancel = control.cancel;
  ImageOutput out;
  Bitmap kept;
  bool finish = false, finish_keeping_boot = false, by_copy = false;
  uint32_t image_sector_size = 0;
  e = Guarded([&] {
    // The source is opened, validated and its used blocks known before the
    // output is touched.
    std::unique_ptr<resizer::FSProcessor> p = resizer::OpenProcessor(
        resizer::kOptOpenFromDisk | resizer::kOptReadControl, place.record, nullptr, nullptr, nullptr, false, 0, 0);
    if (resizer::CapabilitiesOf(p->GetFSType()).image_by_copy && selection == nullptr) {
      // NOTE: the used-cluster bitmap leaves out the streams a copy rebuilds
      // (NTFS: $MFT bitmap, $LogFile, $Bitmap): the image of a whole volume
      // is written by the processor's copy into an output as large as the
      // partition.
      by_copy = true;
      image_sector_size = p->sector_size();
      Common::Error opened = OpenImageOutput(out_path, where.path, p->partition_size() * p->sector_size(), out);
      if (opened.GetCode() != 0) throw opened;
      if (!out.device && ftruncate(out.fd, static_cast<off_t>(p->partition_size() * p->sector_size())) != 0)
        throw PathErrno(kSiteFile, 44, resizer::kWriteErrorCode, out_path, errno);
      return;
    }
    Bitmap used;
    if (selection != nullptr) SelectFiles(*p, selection, kept);
    p->GetBitmap(used);
    const uint32_t spb = p->sectors_per_block();
    const uint32_t ss = p->sector_size();
    const uint64_t block_bytes = uint64_t{spb} * ss;
    uint32_t blocks = p->block_count();
    if (used.End() == 0 && p->GetFSType() == resizer::kFSNone) {
      used.Reset(blocks);
      used.MarkRange(0, blocks, true);
    }
    blocks = std::min<uint32_t>(blocks, used.End());
    const resizer::ImageFinish finishing = resizer::CapabilitiesOf(p->GetFSType()).image_finish;
    finish = finishing == resizer::ImageFinish::kRebuild;
    finish_keeping_boot = finishing == resizer::ImageFinish::kKeepingBoot;
    image_sector_size = p->sector_size();
    const uint64_t image_bytes = p->fs_size() * ss;
    Common::Error opened = OpenImageOutput(out_path, where.path, image_bytes, out);
    if (opened.GetCode() != 0) throw opened;
    // Enumerate chunks of up to 4 MiB and write their data runs in place.
    p->SetChunkSize(static_cast<uint32_t>(std::max<uint64_t>(block_bytes, kImageBuffer / block_bytes * block_bytes)));
    resizer::Progress progress(control.progress, nullptr);
    const uint64_t total = CountUsed(used, blocks) * spb;
    progress.Start(total, ss);
    uint64_t done = 0;
    // NOTE: an enumerator that completes its chunks (FAT) stores the control
    // structures ahead of the data whatever the used clusters: an empty
    // volume still needs its reserved area, allocation table and root.
    std::unique_ptr<resizer::ChunkEnumerator> chunks;
    if (used.End() != 0) {
      chunks = p->CreateChunkEnumerator(used);
      if (!chunks->QueryFlag() && used.FindNextSet(0, used.End()) == kBitNotFound) chunks.reset();
    }
    if (chunks != nullptr) {
      std::vector<resizer::ChunkRun> runs(chunks->MaxRuns());
      AlignedBuffer buffer(kImageBuffer + block_bytes, ss);
      do {
        const uint32_t n = chunks->GetRuns(runs.data());
        if (chunks->QueryFlag()) {
          // An enumerator that completes its chunks: the runs are read one
          // after another, PrepareData finishes the bytes, which then go onto
          // the runs in order and continue after the last run (from the
          // chunk's position when it has none).
          if (control.cancel != nullptr && control.cancel->load()) throw resizer::Canceled(61, kSiteFile);
          uint64_t at = 0;
          for (uint32_t i = 0; i < n; ++i) {
            const uint64_t bytes = uint64_t{runs[i].sector_count} * ss;
            if (at + bytes > buffer.Size()) throw resizer::NotEnoughMemory(62, kSiteFile);
            if (runs[i].first_sector == resizer::kHoleSector)
              std::memset(buffer.Get() + at, 0, bytes);
            else
              p->ReadSectors(runs[i].first_sector, runs[i].sector_count, buffer.Get() + at);
            at += bytes;
          }
          const uint64_t useful = chunks->PrepareData(buffer.Get());
          if (useful > buffer.Size()) throw resizer::NotEnoughMemory(63, kSiteFile);
          // Bytes past the useful ones (a file's slack) are stored as zeros.
          const uint64_t whole = std::max(at, (useful + ss - 1) / ss * ss);
          std::memset(buffer.Get() + useful, 0, whole - useful);
          uint64_t from = 0, next = chunks->GetPosition();
          for (uint32_t i = 0; i < n && from < whole; ++i) {
            const uint64_t bytes = std::min<uint64_t>(uint64_t{runs[i].sector_count} * ss, whole - from);
            if (runs[i].first_sector != resizer::kHoleSector)
              WriteImagePiece(out, out_path, buffer.Get() + from, bytes, runs[i].first_sector * ss);
            from += bytes;
            next = runs[i].first_sector + runs[i].sector_count;
          }
          if (from < whole) WriteImagePiece(out, out_path, buffer.Get() + from, whole - from, next * ss);
          done += whole / ss;
          progress.Update(done);
          continue;
        }
        for (uint32_t i = 0; i < n; ++i) {
          if (control.cancel != nullptr && control.cancel->load()) throw resizer::Canceled(42, kSiteFile);
          if (runs[i].first_sector == resizer::kHoleSector) continue;
          p->ReadSectors(runs[i].first_sector, runs[i].sector_count, buffer.Get());
          WriteImagePiece(out, out_path, buffer.Get(), uint64_t{runs[i].sector_count} * ss,
                          runs[i].first_sector * ss);
          done += runs[i].sector_count;
          progress.Update(done);
        }
      } while (chunks->Next());
    }
    // NOTE: a block device keeps its size; only a file is cut to the volume's.
    if (!out.device && ftruncate(out.fd, static_cast<off_t>(image_bytes)) != 0)
      throw PathErrno(kSiteFile, 5, resizer::kWriteErrorCode, out_path, errno);
    while (fdatasync(out.fd) != 0) {
      if (errno != EINTR) throw PathErrno(kSiteFile, 43, resizer::kWriteErrorCode, out_path, errno);
    }
  });
  if (out.fd >= 0) {
    const int fd = out.fd;
    out.fd = -1;
    if (close(fd) != 0 && e.GetCode() == 0) e = PathErrno(kSiteFile, 6, resizer::kWriteErrorCode, out_path, errno);
  }
  out.lock.Release();
  // A stop asked for while the data was written back: the image is not
  // finished, and says so rather than ignoring the request.
  if (e.GetCode() == 0 && control.cancel != nullptr && control.cancel->load()) e = resizer::Canceled(45, kSiteFile);
  // A FAT image (selected or not) is complete but for its other FAT copies.
  if (e.GetCode() == 0 && finish_keeping_boot)
    e = FinishImage(out_path, image_sector_size, nullptr, true, control.cancel);
  else if (e.GetCode() == 0 && (finish || selection != nullptr))
    e = FinishImage(out_path, image_sector_size, selection != nullptr ? &kept : nullptr, false, control.cancel);
  if (e.GetCode() == 0 && by_copy) e = CopyVolume(where, VolumeLocation{out_path, 0, 0, image_sector_size}, control);
  return e;
}

}  // namespace orvik
