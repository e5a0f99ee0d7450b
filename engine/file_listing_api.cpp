// The exported file-level calls: the listing of a volume through its traversal callback, and its incremental hashes.
#include <orvik/file_listing.h>
#include <orvik/messages.h>

#include <cstring>
#include <sys/stat.h>
#include <memory>

#include "engine/bitmap.h"
#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "engine/file_disk.h"
#include "engine/image_selection.h"
#include "engine/fs_processor.h"
#include "engine/fs_registry.h"
#include "engine/volume_lock.h"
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

// A failure to open `path` as a record whose text names it, the kind of a
// path that is no volume, and the cause inside.
Common::Error NamePath(const std::string& path, const Common::Error& cause) {
  std::string text = "cannot open " + path + " as a volume";
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
    text = path + (S_ISFIFO(st.st_mode)  ? " is a FIFO"
                   : S_ISCHR(st.st_mode) ? " is a character device"
                   : S_ISDIR(st.st_mode) ? " is a directory"
                                         : " is not a file") +
           ", neither a regular file nor a block device";
  Common::Error e(5, kSiteFile, resizer::kReadErrorCode, text.c_str());
  e.SetInner(cause);
  return e;
}

// `text` in UTF-8 into `out`, reusing its room; pure ASCII is copied directly.
void ToUtf8(const unsigned short* text, std::string& out) {
  out.clear();
  if (text == nullptr) return;
  size_t n = 0;
  bool ascii = true;
  for (; text[n] != 0; ++n) ascii = ascii && text[n] < 0x80;
  if (!ascii) {
    out = Utf16ToUtf8(text, n);
    return;
  }
  out.resize(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(text[i]);
}

// Opens `where`, takes a reader's shared lock on its storage into `lock`
// (held while the caller lists or hashes: a writer that starts meanwhile is
// refused as busy, on an image file and on a device alike) and places a
// detected processor on it (the superblock read).
Common::Error Open(const VolumeLocation& where, std::unique_ptr<resizer::FileDisk>& disk,
                   std::unique_ptr<resizer::FSProcessor>& processor, resizer::VolumeLock& lock) {
  Common::Error error;
  disk.reset(resizer::FileDisk::Open(where.path, false, where.file_sector_size, error));
  if (disk == nullptr) return NamePath(where.path, error);
  error = lock.Acquire(where.path, disk->fd(), false, resizer::kReadErrorCode);
  if (error.GetCode() != 0) return error;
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

// Hands every entry to its sink and enters every directory. One entry is
// filled in place each time, so its strings keep their room between entries.
class Lister final : public resizer::FileTraversalCallback {
 public:
  explicit Lister(const FileEntrySink& take) : take_(take) {}
  int Visit(const BackupFileInfo* info) override {
    auto* e = const_cast<BackupFileInfo*>(info);
    FileEntry& f = entry_;
    ToUtf8(e->get_path(), f.path);
    ToUtf8(e->get_short_name(), f.short_name);
    f.size = e->get_size();
    f.allocated_size = e->get_allocated_size();
    f.type = e->get_type();
    f.attributes = e->get_attributes();
    f.modification_time = e->get_modification_time();
    f.creation_time = e->get_creation_time();
    f.access_time = e->get_access_time();
    f.change_time = e->get_change_time();
    f.mode = e->get_mode();
    f.uid = e->get_uid();
    f.gid = e->get_gid();
    f.links = e->get_link_count();
    f.device_major = e->get_device_major();
    f.device_minor = e->get_device_minor();
    f.file_id = e->get_file_id();
    take_(f);
    return 1;
  }

 private:
  const FileEntrySink& take_;
  FileEntry entry_;
};

// A path without its trailing "/" (the root stays "").
std::string Normal(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty() && path[0] != '/') path.insert(path.begin(), '/');
  return path;
}

// `inner` is `outer` or lies below it.
bool Within(const std::string& inner, const std::string& outer) {
  if (outer.empty()) return true;
  return inner.size() >= outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
         (inner.size() == outer.size() || inner[outer.size()] == '/');
}

// The answers of a FileSelection.
class Selector final : public resizer::FileTraversalCallback {
 public:
  explicit Selector(const FileSelection& selection) {
    for (const std::string& p : selection.select) selection_.select.push_back(Normal(p));
    for (const std::string& p : selection.exclude) selection_.exclude.push_back(Normal(p));
  }
  int Visit(const BackupFileInfo* info) override {
    auto* e = const_cast<BackupFileInfo*>(info);
    return DecideSelection(selection_, ToUtf8(e->get_path()), e->get_type() == kEntryDirectory);
  }

 private:
  FileSelection selection_;
};

}  // namespace

int DecideSelection(const FileSelection& selection, const std::string& raw, bool directory) {
  const std::string path = Normal(raw);
  for (const std::string& x : selection.exclude)
    if (Within(path, Normal(x))) return 3;
  bool selected = selection.select.empty();
  for (const std::string& s : selection.select)
    if (Within(path, Normal(s))) selected = true;
  if (selected) {
    if (!directory) return 0;
    for (const std::string& x : selection.exclude)
      if (Within(Normal(x), path)) return 1;  // something below is left out
    return 2;
  }
  if (directory)
    for (const std::string& s : selection.select)
      if (Within(Normal(s), path)) return 4;
  return 3;
}

std::unique_ptr<resizer::FileTraversalCallback> NewSelectionCallback(const FileSelection& selection) {
  return std::make_unique<Selector>(selection);
}

Common::Error ImageSelectedFiles(const VolumeLocation& where, const std::string& out_path,
                                 const FileSelection& selection, const OperationControl& control) {
  Selector selector(selection);
  return ImageSelectedVolume(where, out_path, control, &selector);
}

Common::Error ListVolume(const VolumeLocation& where, std::vector<FileEntry>& entries) {
  entries.clear();
  return ListVolume(where, [&entries](const FileEntry& f) { entries.push_back(f); });
}

Common::Error ListVolume(const VolumeLocation& where, const FileEntrySink& take) {
  std::unique_ptr<resizer::FileDisk> disk;
  std::unique_ptr<resizer::FSProcessor> p;
  resizer::VolumeLock lock;  // after the disk: released before it is closed
  Common::Error e = Open(where, disk, p, lock);
  if (e.GetCode() != 0) return e;
  Lister lister(take);
  return resizer::RunGuarded([&] { p->SetFileTraversal(&lister, 0, false); });
}

Common::Error HashVolume(const VolumeLocation& where, HashState& state, std::vector<uint8_t>& changed,
                         uint32_t& changed_bits) {
  HashReport report;
  return HashVolume(where, state, changed, changed_bits, report);
}

Common::Error HashVolume(const VolumeLocation& where, HashState& state, std::vector<uint8_t>& changed,
                         uint32_t& changed_bits, HashReport& report) {
  report = HashReport();
  std::unique_ptr<resizer::FileDisk> disk;
  std::unique_ptr<resizer::FSProcessor> p;
  resizer::VolumeLock lock;  // after the disk: released before it is closed
  Common::Error e = Open(where, disk, p, lock);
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
    if (state.digests.size() % 16 != 0 || state.digests.size() / 16 != records.CountSet(0, records.End()))
      resizer::ThrowInternalError(4, kSiteFile, "Internal error: hash state digests do not match its records");
    const Bitmap previous(records);
    AlignedBuffer digests(state.digests.size(), 16);
    if (!state.digests.empty()) std::memcpy(digests.Get(), state.digests.data(), state.digests.size());
    // Every family takes the records, the digests and its block bitmap: Ext
    // marks the blocks of unchanged inodes (the changed blocks are then the
    // used ones that are not unchanged); NTFS and FAT mark the clusters of
    // the files that are new or changed.
    if (resizer::CapabilitiesOf(p->GetFSType()).hashes_mark_unchanged) {
      Bitmap unchanged;
      p->CalculateIncrementalHashes(records, digests, unchanged);
      p->GetBitmap(out);
      for (uint32_t b = unchanged.FindNextSet(0, unchanged.End()); b != kBitNotFound && b < unchanged.End();
           b = b + 1 < unchanged.End() ? unchanged.FindNextSet(b + 1, unchanged.End()) : kBitNotFound)
        out.Set(b, false);
    } else {
      p->CalculateIncrementalHashes(records, digests, out);
    }
    changed_bits = out.End();
    changed.assign(out.Data(), out.Data() + (uint64_t{changed_bits} + 7) / 8);
    // Records whose digest equals the earlier one, matched by rank.
    const uint8_t* now = digests.Get();
    uint64_t old_rank = 0, new_rank = 0;
    for (uint32_t r = 0; r < records.End(); ++r) {
      const bool was = previous.Test(r), is = records.Test(r);
      if (is && was && old_rank * 16 + 16 <= state.digests.size() &&
          std::memcmp(now + new_rank * 16, state.digests.data() + old_rank * 16, 16) == 0)
        ++report.unchanged_records;
      old_rank += was;
      new_rank += is;
    }
    report.records = new_rank;
    state.record_bits = records.End();
    state.records.assign(records.Data(), records.Data() + (uint64_t{state.record_bits} + 7) / 8);
    state.digests.assign(digests.Get(), digests.Get() + digests.Size());
  });
}

}  // namespace orvik
