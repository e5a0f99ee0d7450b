// The read-only mapping of a file disk's sectors: the mapping clipped to the file, and the page-cache test of each range handed out.
#include "engine/file_disk_mapping.h"

#include <algorithm>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace resizer {

FileDiskMapping::FileDiskMapping(const FileDisk& disk, uint64_t first, uint64_t count) {
  const long page = sysconf(_SC_PAGESIZE);
  struct stat st;
  if (page <= 0 || count == 0 || fstat(disk.fd(), &st) != 0) return;
  page_size_ = static_cast<uint64_t>(page);
  sector_size_ = disk.GetSectorSize();
  if (sector_size_ == 0 || first > disk.GetSectorCount() || count > disk.GetSectorCount() - first) return;
  // What the file holds now: a regular file's length, a block device's size.
  uint64_t file_bytes = 0;
  if (S_ISREG(st.st_mode) && st.st_size > 0)
    file_bytes = static_cast<uint64_t>(st.st_size);
  else if (S_ISBLK(st.st_mode))
    file_bytes = disk.GetSectorCount() * sector_size_;
  const uint64_t begin = first * sector_size_;
  const uint64_t end = std::min(file_bytes, (first + count) * sector_size_);
  if (begin >= end) return;
  const uint64_t from = begin / page_size_ * page_size_;
  void* p = mmap(nullptr, end - from, PROT_READ, MAP_SHARED, disk.fd(), static_cast<off_t>(from));
  if (p == MAP_FAILED) return;
  base_ = static_cast<uint8_t*>(p);
  length_ = end - from;
  lead_ = begin - from;
}

FileDiskMapping::~FileDiskMapping() {
  if (base_ != nullptr) munmap(base_, length_);
}

// The pages of piece `piece` (kProbePages pages from its first) resident
// when first asked; null when mincore fails.
const FileDiskMapping::Piece* FileDiskMapping::PieceOf(uint64_t piece) {
  if (piece == last_piece_) return last_;
  auto found = pieces_.find(piece);
  if (found == pieces_.end()) {
    const uint64_t from = piece * kProbePages * page_size_;
    const uint64_t bytes = std::min(kProbePages * page_size_, length_ - from);
    unsigned char resident[kProbePages];
    if (mincore(base_ + from, bytes, resident) != 0) return nullptr;
    Piece bits{};
    for (uint64_t i = 0; i < (bytes + page_size_ - 1) / page_size_; ++i)
      if ((resident[i] & 1) != 0) bits[i / 64] |= uint64_t{1} << (i % 64);
    found = pieces_.emplace(piece, bits).first;
  }
  last_piece_ = piece;
  last_ = &found->second;
  return last_;
}

const uint8_t* FileDiskMapping::Resident(uint64_t sector, uint64_t count) {
  if (base_ == nullptr || count == 0) return nullptr;
  const uint64_t within = (length_ - lead_) / sector_size_;
  if (sector > within || count > within - sector) return nullptr;
  const uint64_t at = lead_ + sector * sector_size_, end = at + count * sector_size_;
  for (uint64_t page = at / page_size_; page < (end + page_size_ - 1) / page_size_; ++page) {
    const Piece* bits = PieceOf(page / kProbePages);
    const uint64_t i = page % kProbePages;
    if (bits == nullptr || ((*bits)[i / 64] >> (i % 64) & 1) == 0) return nullptr;
  }
  return base_ + at;
}

}  // namespace resizer
