// Test helper: the HFS+ journal writer over vector and file images.
#include "support/hfsplus_journal_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orvik_test {

namespace {
uint32_t GetBe32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint64_t GetBe64(const uint8_t* p) { return uint64_t{GetBe32(p)} << 32 | GetBe32(p + 4); }
void SetBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void SetBe64(uint8_t* p, uint64_t v) {
  SetBe32(p, static_cast<uint32_t>(v >> 32));
  SetBe32(p + 4, static_cast<uint32_t>(v));
}
void SetLe(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

void VectorJournalImage::Read(uint64_t offset, void* out, size_t n) {
  if (offset + n > bytes_.size()) throw std::runtime_error("journal image read past its end");
  std::memcpy(out, bytes_.data() + offset, n);
}

void VectorJournalImage::Write(uint64_t offset, const void* in, size_t n) {
  if (offset + n > bytes_.size()) throw std::runtime_error("journal image write past its end");
  std::memcpy(bytes_.data() + offset, in, n);
}

FileJournalImage::FileJournalImage(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error("cannot open " + path);
}

FileJournalImage::~FileJournalImage() {
  if (fd_ >= 0) ::close(fd_);
}

void FileJournalImage::Read(uint64_t offset, void* out, size_t n) {
  if (::pread(fd_, out, n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n))
    throw std::runtime_error("journal image read failed");
}

void FileJournalImage::Write(uint64_t offset, const void* in, size_t n) {
  if (::pwrite(fd_, in, n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n))
    throw std::runtime_error("journal image write failed");
}

uint32_t HfsPlusJournalWriter::Checksum(const uint8_t* bytes, size_t n) {
  uint32_t c = 0;
  for (size_t i = 0; i < n; ++i) c = (c << 8) ^ (c + bytes[i]);
  return ~c;
}

HfsPlusJournalWriter::HfsPlusJournalWriter(JournalImage& image, uint32_t sector_size, uint32_t blhdr_size)
    : image_(image), sector_size_(sector_size), blhdr_size_(blhdr_size), header_(44, 0) {
  uint8_t vh[512];
  image_.Read(1024, vh, sizeof vh);
  block_size_ = GetBe32(vh + 40);
  info_block_ = GetBe32(vh + 12);
  if (info_block_ == 0) throw std::runtime_error("the volume has no journal info block");
  uint8_t info[180];
  image_.Read(uint64_t{info_block_} * block_size_, info, sizeof info);
  offset_ = GetBe64(info + 36);
  size_ = GetBe64(info + 44);
  start_ = end_ = sector_size_;
}

void HfsPlusJournalWriter::SetStart(uint64_t start) { start_ = end_ = start; }

void HfsPlusJournalWriter::SetPlacement(uint64_t offset, uint64_t size) {
  offset_ = offset;
  size_ = size;
}

void HfsPlusJournalWriter::WriteRing(uint64_t relative, const uint8_t* data, size_t n) {
  while (n > 0) {
    if (relative >= size_) relative = sector_size_ + (relative - size_);
    const size_t part = static_cast<size_t>(std::min<uint64_t>(n, size_ - relative));
    image_.Write(offset_ + relative, data, part);
    relative += part;
    data += part;
    n -= part;
  }
}

void HfsPlusJournalWriter::Add(const JournalTransactionSpec& t) {
  std::vector<uint8_t> list(blhdr_size_, 0);
  uint64_t bytes = blhdr_size_;
  for (size_t i = 0; i < t.blocks.size(); ++i) {
    const JournalBlockSpec& b = t.blocks[i];
    uint8_t* info = list.data() + 16 * (i + 2);
    SetLe(info, b.cancelled ? ~uint64_t{0} : b.sector, 8);
    const uint32_t bsize = b.bsize_override != 0 ? b.bsize_override : static_cast<uint32_t>(b.data.size());
    SetLe(info + 8, bsize, 4);
    SetLe(info + 12, Checksum(b.data.data(), b.data.size()) ^ b.checksum_xor, 4);
    bytes += b.data.size();
  }
  SetLe(list.data(), blhdr_size_ / 16 - 1, 2);
  SetLe(list.data() + 2, t.blocks.size() + 1, 2);
  SetLe(list.data() + 4, bytes, 4);
  SetLe(list.data() + 12, t.checksums ? 1 : 0, 4);
  SetLe(list.data() + 8, Checksum(list.data(), 32) ^ t.list_checksum_xor, 4);
  uint64_t at = end_;
  WriteRing(at, list.data(), list.size());
  at += list.size();
  for (const JournalBlockSpec& b : t.blocks) {
    WriteRing(at, b.data.data(), b.data.size());
    at += b.data.size();
  }
  while (at >= size_) at = sector_size_ + (at - size_);
  end_ = at;
}

void HfsPlusJournalWriter::Finish(bool fix_checksum) {
  uint8_t block[180];
  image_.Read(uint64_t{info_block_} * block_size_, block, sizeof block);
  SetBe32(block, 1);
  SetBe64(block + 36, offset_);
  SetBe64(block + 44, size_);
  image_.Write(uint64_t{info_block_} * block_size_, block, sizeof block);
  // Fields still zero take the journal's values.
  uint8_t* h = header_.data();
  auto le = [](const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
  };
  if (le(h, 4) == 0) SetLe(h, 0x4A4E4C78, 4);
  if (le(h + 4, 4) == 0) SetLe(h + 4, 0x12345678, 4);
  if (le(h + 8, 8) == 0) SetLe(h + 8, start_, 8);
  if (le(h + 16, 8) == 0) SetLe(h + 16, end_, 8);
  if (le(h + 24, 8) == 0) SetLe(h + 24, size_, 8);
  if (le(h + 32, 4) == 0) SetLe(h + 32, blhdr_size_, 4);
  if (le(h + 40, 4) == 0) SetLe(h + 40, sector_size_, 4);
  if (fix_checksum) {
    SetLe(h + 36, 0, 4);
    SetLe(h + 36, Checksum(h, 44), 4);
  }
  std::vector<uint8_t> sector(sector_size_, 0);
  std::memcpy(sector.data(), h, 44);
  image_.Write(offset_, sector.data(), sector.size());
}

void JournalBlock0AndRenamedRoot(std::vector<uint8_t>& bytes, uint32_t sector_size, const std::vector<uint8_t>& block0,
                                 uint32_t catalog_block) {
  std::vector<uint8_t> leaf(bytes.begin() + (catalog_block + 1) * 4096ull,
                            bytes.begin() + (catalog_block + 2) * 4096ull);
  const std::vector<uint8_t> from{0, 'P', 0, 'l', 0, 'a', 0, 'i', 0, 'n'}, to{0, 'J', 0, 'o', 0, 'u', 0, 'r', 0, 'n'};
  for (size_t i = 0; i + from.size() <= leaf.size(); ++i)
    if (std::equal(from.begin(), from.end(), leaf.begin() + i)) std::copy(to.begin(), to.end(), leaf.begin() + i);
  VectorJournalImage image(bytes);
  HfsPlusJournalWriter w(image, sector_size);
  w.Add({{{0, block0}, {(catalog_block + 1) * 4096ull / sector_size, leaf}}});
  w.Finish();
}

}  // namespace orvik_test
