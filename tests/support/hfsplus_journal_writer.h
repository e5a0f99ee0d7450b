// Test helper: writes HFS+ journals (info block, header, transactions with block lists and checksums) into a volume's bytes, from the journal format's tables.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orvik_test {

// The bytes a journal is written into.
class JournalImage {
 public:
  virtual ~JournalImage() = default;
  virtual void Read(uint64_t offset, void* out, size_t n) = 0;
  virtual void Write(uint64_t offset, const void* in, size_t n) = 0;
};

// Over a byte vector (it must hold the offsets used).
class VectorJournalImage : public JournalImage {
 public:
  explicit VectorJournalImage(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  void Read(uint64_t offset, void* out, size_t n) override;
  void Write(uint64_t offset, const void* in, size_t n) override;

 private:
  std::vector<uint8_t>& bytes_;
};

// Over an image file (pread and pwrite; throws std::runtime_error on failure).
class FileJournalImage : public JournalImage {
 public:
  explicit FileJournalImage(const std::string& path);
  ~FileJournalImage() override;
  void Read(uint64_t offset, void* out, size_t n) override;
  void Write(uint64_t offset, const void* in, size_t n) override;

 private:
  int fd_ = -1;
};

// One journalled block: where its data belongs (a volume sector) and the data
// (a whole number of sectors). A cancelled block keeps its data in the journal
// and is marked with all bnum bits set.
struct JournalBlockSpec {
  uint64_t sector = 0;
  std::vector<uint8_t> data;
  bool cancelled = false;
  uint32_t checksum_xor = 0;  // non-zero: the block info's data checksum is wrong
  uint32_t bsize_override = 0;  // non-zero: the block info names this size instead
};

struct JournalTransactionSpec {
  std::vector<JournalBlockSpec> blocks;
  bool checksums = true;          // every block info carries its data's checksum
  uint32_t list_checksum_xor = 0;  // non-zero: the block list's own checksum is wrong
};

// Writes a journal into a volume made by the library's format: the info block
// named by the volume header points to the journal (its offset and size are
// kept unless changed), transactions are laid out from `start` on in the
// circular area [jhdr_size, size), and Finish writes the info block (flags: in
// this file system) and the header with start and end and its checksum.
class HfsPlusJournalWriter {
 public:
  HfsPlusJournalWriter(JournalImage& image, uint32_t sector_size, uint32_t blhdr_size = 4096);

  uint32_t block_size() const { return block_size_; }
  uint32_t journal_info_block() const { return info_block_; }
  uint64_t offset() const { return offset_; }
  uint64_t size() const { return size_; }
  uint64_t start() const { return start_; }
  uint64_t end() const { return end_; }
  // Moves the first transaction (and the end) to a relative byte position.
  void SetStart(uint64_t start);
  // Changes the journal's place or size in the info block (and the header).
  void SetPlacement(uint64_t offset, uint64_t size);
  void Add(const JournalTransactionSpec& t);
  // Fields of the 44-byte header before Finish writes it (little-endian).
  std::vector<uint8_t>& header() { return header_; }
  // Writes the info block and the header; `fix_checksum` false keeps the header's checksum field as it is.
  void Finish(bool fix_checksum = true);
  // The journal checksum, written from the format's table.
  static uint32_t Checksum(const uint8_t* bytes, size_t n);

 private:
  void WriteRing(uint64_t relative, const uint8_t* data, size_t n);

  JournalImage& image_;
  uint32_t sector_size_;
  uint32_t blhdr_size_;
  uint32_t block_size_ = 0;
  uint32_t info_block_ = 0;
  uint64_t offset_ = 0;
  uint64_t size_ = 0;
  uint64_t start_ = 0;
  uint64_t end_ = 0;
  std::vector<uint8_t> header_;
};

// One transaction journalled into a volume of our format held in `bytes`
// (4096-byte blocks, the catalog's first leaf at node 1 of 4096-byte nodes
// from `catalog_block`): `block0` for the volume's first block, and that leaf
// with every UTF-16 "Plain" in it (the root's name) turned into "Journ".
void JournalBlock0AndRenamedRoot(std::vector<uint8_t>& bytes, uint32_t sector_size, const std::vector<uint8_t>& block0,
                                 uint32_t catalog_block);

}  // namespace orvik_test
