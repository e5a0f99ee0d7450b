// The exported file-level calls: the listing of a volume through its traversal callback, and its incremental hashes.
#include <orvik/file_listing.h>
#include <orvik/messages.h>

#include <cstring>
#include <memory>

#include "engine/bitmap.h"
#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "engine/file_disk.h"
#include "engine/fs_processor.h"
#include "engine/operation.h"
#include "foundation/files/entry_info.h"

namespace orvik {

namespace {

constexpr unsigned kSiteFile = 0x31000013;

std::string ToUtf8(const unsigned short* text) {
  size_t n = 0;
  if (text != nullptr)
    while (text[n] != 0) ++n;
  return Utf16ToUtf8(text, n);
}

// Opens `where` and places a detected processor on it (the superblock read).
Common::Error Open(const VolumeLocation& where, std::unique_ptr<resizer::FileDisk>& disk,
                   std::unique_ptr<resizer::FSProcessor>& processor) {
  Common::Error error;
  disk.reset(resizer::FileDisk::Open(where.path, false, where.file_sector_size, error));
  if (disk == nullptr) return error;
  const uint64_t count = disk->GetSectorCount();
  if (where.start > count) return resizer::InvalidPartitionSize(1, kSiteFile);
  const uint64_t size = where.size != 0 ? where.size : count - where.start;
  if (size > count - where.start) return resizer::InvalidPartitionSize(2, kSiteFile);
  resizer::PartitionInformation record;
  record.disk = disk.get();
  record.sector_size = disk->GetSectorSize();
  record.start = where.start;
  record.partition_size = size;
  record.fs_size = size;
  record.candidate_types = 0xFFFFFFFFu;
  return resizer::RunGuarded([&] {
    processor = resizer::OpenProcessor(resizer::kOptOpenFromDisk, record, nullptr, nullptr, nullptr, false, 0, 0);
  });
}

// Takes every entry and enters every directory.
class Lister final : public resizer::FileTraversalCallback {
 public:
  explicit Lister(std::vector<FileEntry>& entries) : entries_(entries) {}
  int Visit(const BackupFileInfo* info) override {
    auto* e = const_cast<BackupFileInfo*>(info);
    FileEntry f;
    f.path = ToUtf8(e->get_path());
    f.short_name = ToUtf8(e->get_short_name());
    f.size = e->get_size();
    f.allocated_size = e->get_allocated_size();
    f.type = e->get_type();
    f.attributes = e->get_attributes();
    f.modification_time = e->get_modification_time();
    f.creation_time = e->get_creation_time();
    f.access_time = e->get_access_time();
    entries_.push_back(std::move(f));
    return 1;
  }

 private:
  std::vector<FileEntry>& entries_;
};

}  // namespace

Common::Error ListVolume(const VolumeLocation& where, std::vector<FileEntry>& entries) {
  entries.clear();
  std::unique_ptr<resizer::FileDisk> disk;
  std::unique_ptr<resizer::FSProcessor> p;
  Common::Error e = Open(where, disk, p);
  if (e.GetCode() != 0) return e;
  Lister lister(entries);
  return resizer::RunGuarded([&] { p->SetFileTraversal(&lister, 0, false); });
}

Common::Error HashVolume(const VolumeLocation& where, HashState& state, std::vector<uint8_t>& changed,
                         uint32_t& changed_bits) {
  std::unique_ptr<resizer::FileDisk> disk;
  std::unique_ptr<resizer::FSProcessor> p;
  Common::Error e = Open(where, disk, p);
  if (e.GetCode() != 0) return e;
  return resizer::RunGuarded([&] {
    Bitmap records(state.record_bits), out;
    if (state.records.size() < (uint64_t{state.record_bits} + 7) / 8)
      resizer::ThrowInternalError(3, kSiteFile, "Internal error: hash state shorter than its bit count");
    if (state.record_bits != 0) {
      const size_t bytes = (size_t{state.record_bits} + 7) / 8;
      std::memcpy(records.Data(), state.records.data(), bytes);
      if (state.record_bits % 8 != 0)
        records.Data()[bytes - 1] &= static_cast<uint8_t>((1u << (state.record_bits % 8)) - 1);
    }
    AlignedBuffer digests(state.digests.size(), 16);
    if (!state.digests.empty()) std::memcpy(digests.Get(), state.digests.data(), state.digests.size());
    p->CalculateIncrementalHashes(out, digests, records);
    changed_bits = out.End();
    changed.assign(out.Data(), out.Data() + (uint64_t{changed_bits} + 7) / 8);
    state.record_bits = records.End();
    state.records.assign(records.Data(), records.Data() + (uint64_t{state.record_bits} + 7) / 8);
    state.digests.assign(digests.Get(), digests.Get() + digests.Size());
  });
}

}  // namespace orvik
