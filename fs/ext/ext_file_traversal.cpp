// Ext file traversal: the walk from the root with the caller's decisions, inodes read in an elevator order through one cached table block, and the selection into the inode bitmap and block bitmap A.
//
// Steps of ExtFileTraversal::Run:
//   1. the cached table block and an empty kept-inode bitmap;
//   2. the reserved inodes are queued (the root to be listed, the others kept
//      with everything below them);
//   3. entries are taken in elevator order (the first whose key block is at or
//      after the traversal position, else the lowest) and decided; a kept
//      entry retains every parked directory above it, a dropped one lowers
//      their pending counts and drops those left without pending entries;
//   4. the queues must be empty and the journal kept;
//   5. the bitmaps of every group and the inode-table blocks without a kept
//      inode leave block bitmap A;
//   6. the kept inodes become the inode bitmap.
#include "fs/ext/ext_file_traversal.h"

#include "fs/ext/ext2_hashes.h"

#include "engine/engine_errors.h"
#include "engine/entry_names.h"

#include <cstring>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x40100022;
constexpr uint32_t kRootIndex = 1;
constexpr uint32_t kTypeDir = 0x4000;

using Record = ext::EntryRecord;

bool ListsEntries(uint32_t kind) {
  return kind == Record::kRoot || kind == Record::kKeepAll || kind == Record::kKeepIfAny;
}

// ---------------------------------------------------------------------------
// ExtListingVisitor: digests the inode like the hashing pass and lists a
// listed directory's entries, queueing each child in the traversal state.
// Children are always queued, never decided inside the listing, so the walk
// never nests deeper than one directory whatever the volume's depth. Writes
// the traversal state and its own members only.
// ---------------------------------------------------------------------------
class ExtListingVisitor : public ExtInodeDigestVisitor {
 public:
  ExtListingVisitor(Ext2fsProcessor& volume, ext::TraversalState& state, const Record& record,
                    const Bitmap& claimed)
      : ExtInodeDigestVisitor(volume, ext::InodeIndex{record.index}, true, record.inode.data(), claimed),
        volume_(volume),
        state_(state),
        record_(record) {}

  void ProcessBlock(uint32_t block, bool mapping) override {
    ExtInodeDigestVisitor::ProcessBlock(block, mapping);
    const bool listed = !mapping && FileType() == kTypeDir && ListsEntries(record_.kind);
    if (mapping || listed) state_.position = block + 1;
    if (listed) ListBlock(block);
  }

  uint32_t pending() const { return pending_; }
  bool entries_kept() const { return entries_kept_; }

 private:
  void ListBlock(uint32_t block) {
    Ext2fsProcessor& v = volume_;
    const uint32_t bs = v.volume().geometry().block_size;
    AlignedBuffer buffer(bs, v.sector_size() != 0 ? v.sector_size() : 512);
    uint8_t* data = buffer.Get();
    v.ReadBlocks(block, 1, data);
    const bool file_type = (v.volume().geometry().feature_word & ext::kFeatFileType) != 0;
    const std::optional<ext::InodeIndex> journal = v.volume().geometry().journal_inode;
    int state = position_ != 0 ? 2 : 0;
    uint32_t offset = 0;
    while (offset < bs) {
      if (bs - offset < ext::DirEntryView::kHeaderSize) throw CorruptDirectory(1, kSiteFile);
      const ext::DirEntryView e(data + offset);
      const uint32_t number = e.inode(), length = e.record_length(), name_length = e.name_length();
      if (length < name_length + ext::DirEntryView::kHeaderSize || length > bs - offset || length % 4 != 0 ||
          number > v.volume().geometry().inodes_count)
        throw CorruptDirectory(2, kSiteFile);
      offset += length;
      const char* name = reinterpret_cast<const char*>(e.name());
      if (number != 0 && name_length == 0) throw CorruptDirectory(3, kSiteFile);
      if (state == 0) {
        if (name_length != 1 || name[0] != '.' || number != record_.index + 1) throw CorruptDirectory(4, kSiteFile);
        state = 1;
        continue;
      }
      if (state == 1) {
        if (name_length != 2 || name[0] != '.' || name[1] != '.' || number != record_.parent + 1)
          throw CorruptDirectory(5, kSiteFile);
        state = 2;
        continue;
      }
      if (number == 0) continue;
      // NOTE: a name with "/" or NUL, or a second "." or "..", would let a
      // restore built on the listing leave its target.
      if (!IsSafeEntryName(name, name_length)) throw CorruptDirectory(6, kSiteFile);
      const uint32_t child = number - 1;
      if (v.selection().filter_set() && !v.allocation().inodes().Test(child)) continue;
      auto r = std::make_unique<Record>();
      r->index = child;
      r->parent = record_.index;
      r->file_type = file_type ? e.file_type() : 0;
      if (record_.kind == Record::kKeepAll)
        r->kind = Record::kKeepAll;
      else if ((journal && journal->value == child) ||
               (record_.index == kRootIndex && name_length == 10 && std::memcmp(name, "lost+found", 10) == 0))
        r->kind = Record::kKeepUnlisted;
      else
        r->kind = Record::kAsk;
      Common::Utf16String wide;
      Common::Utf8ToWide(wide, name, name_length);
      r->path.reserve(record_.path.size() + 1 + wide.size());
      r->path = record_.path;
      r->path.push_back('/');
      r->path += wide;
      r->key_block = v.volume().GetInodeTableBlockOfInode(ext::InodeIndex{child});
      state_.Defer(std::move(r));
      ++pending_;
    }
  }

  Ext2fsProcessor& volume_;
  ext::TraversalState& state_;
  const Record& record_;
  uint32_t pending_ = 0;
  bool entries_kept_ = false;
};

}  // namespace

// ---- the queues ----

void ext::TraversalState::Defer(std::unique_ptr<EntryRecord> record) {
  if (record->key_block == 0) ThrowInternalError(7, kSiteFile, "Internal error: inode must be processed immediantly");
  const auto key = std::make_pair(record->key_block, record->index);
  entries.emplace(key, std::move(record));
}

std::unique_ptr<ext::EntryRecord> ExtFileTraversal::LoadEntryData(const EntryRecord& record) {
  if (!record.inode.empty()) ThrowInternalError(8, kSiteFile, "Internal error: data already loaded");
  if (state_ == nullptr) ThrowInternalError(9, kSiteFile, "Internal error: no file traversal running");
  ext::TraversalState& t = *state_;
  if (record.index >= volume_.volume().geometry().inodes_count) throw CorruptDirectory(10, kSiteFile);
  const uint32_t block = volume_.volume().GetInodeTableBlockOfInode(ext::InodeIndex{record.index});
  if (block >= volume_.block_count()) throw CorruptGroupDescriptor(11, kSiteFile);
  if (t.table_block_number != block) {
    t.table_block_number.reset();
    volume_.ReadBlocks(block, 1, t.table_block.Get());
    t.table_block_number = block;
    t.position = block;
  }
  auto r = std::make_unique<EntryRecord>(record);
  const uint8_t* inode = t.table_block.Get() + size_t{record.index % volume_.volume().geometry().inodes_per_block} *
                                                   volume_.volume().geometry().inode_size;
  r->inode.assign(inode, inode + volume_.volume().geometry().inode_size);
  // The next block to read for it: a listed directory's first block, else
  // the first mapping block; 0 processes the record at once.
  r->key_block = 0;
  const ext::InodeView v(inode);
  if (r->kind != Record::kAsk && !volume_.walker().MapsWithExtents(v)) {
    const uint32_t acl = volume_.walker().GetInodeFileAcl(inode) != 0 ? 1 : 0;
    uint32_t count = 0;
    try {
      count = volume_.walker().GetInodeBlockCount(inode);
    } catch (const Common::Error&) {
      count = 0;  // the walk reports it
    }
    if (count > acl) {
      uint32_t next = 0;
      if ((v.mode() & 0xF000u) == kTypeDir && ListsEntries(r->kind))
        next = v.block(0);
      else
        for (uint32_t k = 12; k < 15 && next == 0; ++k) next = v.block(k);
      if (next < volume_.block_count()) r->key_block = next;
    }
  }
  return r;
}

// ---- one entry ----

uint32_t ExtFileTraversal::ProcessEntry(std::unique_ptr<EntryRecord> record) {
  ext::TraversalState& t = *state_;
  // 1. The caller decides.
  if (record->kind == Record::kAsk) {
    ExtFileInfo info(volume_, *this, std::move(record), static_cast<uint32_t>(context_));
    const int answer = callback_->Visit(&info);
    if (answer < 0 || answer > 4) throw Canceled(12, kSiteFile);
    if (answer == 3) return 3;
    record = info.TakeRecord();
    record->kind = static_cast<uint32_t>(answer);
  } else if (record->kind == Record::kKeepUnlisted && !record->path.empty() && !record->shown) {
    // NOTE: lost+found in the root (and a journal file in a directory) is
    // shown to the callback so that a listing names it, but always kept and
    // never listed: the answer only cancels when it is out of range.
    ExtFileInfo info(volume_, *this, std::move(record), static_cast<uint32_t>(context_));
    const int answer = callback_->Visit(&info);
    if (answer < 0 || answer > 4) throw Canceled(21, kSiteFile);
    record = info.TakeRecord();
    record->shown = true;
  }
  // 2. A second name of a kept inode.
  if (t.kept.Test(record->index)) return record->kind == Record::kKeepIfAny ? 3 : 0;
  // 3. The inode, in block order.
  if (record->inode.empty()) {
    std::unique_ptr<EntryRecord> loaded = LoadEntryData(*record);
    if (loaded->key_block != 0) {
      t.Defer(std::move(loaded));
      return 4;
    }
    record = std::move(loaded);
  }
  const ext::InodeView v(record->inode.data());
  const bool directory = (v.mode() & 0xF000u) == kTypeDir;
  // 4.
  if (record->kind == Record::kKeepIfAny && !directory) return 3;
  // 5. A directory met again while its own walk is queued is a loop.
  if (directory && t.walked.Test(record->index)) throw CorruptDirectory(13, kSiteFile);
  if (directory) t.walked.Set(record->index);
  ExtListingVisitor walk(volume_, t, *record, blocks_);
  walk.Process();
  uint8_t digest[16];
  const bool has_digest = walk.Finish(digest);
  const uint32_t acl = volume_.walker().GetInodeFileAcl(record->inode.data());
  // 6. Parked until its children are decided.
  if (record->kind == Record::kKeepIfAny && !walk.entries_kept()) {
    if (walk.pending() == 0) return 3;
    if (!has_digest) ThrowInternalError(14, kSiteFile, "Internal error: failed to get hash for directory");
    if (t.directories.count(record->index) != 0) ThrowInternalError(15, kSiteFile, "Internal error: item already in tree");
    ext::TraversalState::PendingDirectory& d = t.directories[record->index];
    std::memcpy(d.digest, digest, sizeof digest);
    d.has_digest = true;
    d.parent = record->parent;
    d.pending = walk.pending();
    d.ea_block = acl;
    d.runs = walk.runs();
    return 4;
  }
  // 7. Retained.
  RetainInode(record->index, acl, walk.runs(), has_digest ? digest : nullptr);
  return 0;
}

void ExtFileTraversal::RetainInode(uint32_t index, uint32_t ea_block, const Runs& runs, const uint8_t* digest) {
  ext::TraversalState& t = *state_;
  t.kept.Set(index);
  if (ea_block != 0 && ea_block < volume_.block_count()) blocks_.Set(ea_block);
  for (const auto& r : runs) {
    if (r.second > volume_.block_count() || blocks_.CountSet(r.first, r.second) != 0) throw InvalidBlockList(16, kSiteFile);
    blocks_.MarkRange(r.first, r.second, true);
  }
  if (digest != nullptr && hashes_ != nullptr) hashes_->Add(index, digest, runs);
}

// ---- the walk ----

ExtFileTraversal::ExtFileTraversal(Ext2fsProcessor& volume, FileTraversalCallback* callback, uint64_t context,
                                   Bitmap& blocks, Bitmap& inodes, ExtHashPass* hashes)
    : volume_(volume), callback_(callback), context_(context), blocks_(blocks), inodes_(inodes), hashes_(hashes) {}

void ExtFileTraversal::Run() {
  if (callback_ == nullptr) ThrowInternalError(17, kSiteFile, "Internal error: no file traversal set");
  // 1.
  Ext2fsProcessor& v = volume_;
  state_ = std::make_unique<ext::TraversalState>();
  ext::TraversalState& t = *state_;
  t.table_block = AlignedBuffer(v.volume().geometry().block_size, v.sector_size() != 0 ? v.sector_size() : 512);
  t.kept.Reset(v.volume().geometry().inodes_count);
  t.walked.Reset(v.volume().geometry().inodes_count);
  // 2.
  for (uint32_t i = 0; i < v.volume().geometry().first_inode.value && i < v.volume().geometry().inodes_count; ++i) {
    auto r = std::make_unique<Record>();
    r->index = i;
    if (i == kRootIndex) {
      r->parent = kRootIndex;
      r->file_type = 2;
      r->kind = Record::kRoot;
    } else {
      r->kind = Record::kKeepAll;
    }
    r->key_block = v.volume().GetInodeTableBlockOfInode(ext::InodeIndex{i});
    if (r->key_block == 0 || r->key_block >= v.block_count()) throw CorruptGroupDescriptor(18, kSiteFile);
    t.Defer(std::move(r));
  }
  // 3.
  while (!t.entries.empty()) {
    v.PollCancel();
    auto it = t.entries.lower_bound(std::make_pair(t.position, 0u));
    if (it == t.entries.end()) it = t.entries.begin();
    std::unique_ptr<Record> record = std::move(it->second);
    t.entries.erase(it);
    uint32_t p = record->parent;
    const uint32_t r = ProcessEntry(std::move(record));
    if (r == 4) continue;
    while (true) {
      auto d = t.directories.find(p);
      if (d == t.directories.end()) break;
      if (r == 3) {
        if (--d->second.pending > 0) break;
        p = d->second.parent;
        t.directories.erase(d);
        continue;
      }
      ext::TraversalState::PendingDirectory parked = std::move(d->second);
      t.directories.erase(d);
      RetainInode(p, parked.ea_block, parked.runs, parked.has_digest ? parked.digest : nullptr);
      p = parked.parent;
    }
  }
  // 4.
  t.table_block = AlignedBuffer();
  t.table_block_number.reset();
  if (!t.directories.empty()) ThrowInternalError(19, kSiteFile, "Internal error: directories stack not empty");
  const std::optional<ext::InodeIndex> journal = v.volume().geometry().journal_inode;
  if (journal && journal->value < v.volume().geometry().inodes_count && !t.kept.Test(journal->value))
    ThrowInternalError(20, kSiteFile, "Internal error: unsupported case - journal filtered out");
  // 5.
  const uint32_t tables = v.volume().geometry().table_blocks_per_group,
                 inodes_per_group = v.volume().geometry().inodes_per_group,
                 inodes_per_block = v.volume().geometry().inodes_per_block;
  for (uint32_t g = 0; g < v.volume().geometry().groups; ++g) {
    blocks_.Set(v.volume().GetGroupBlockBitmapBlock(g), false);
    blocks_.Set(v.volume().GetGroupInodeBitmapBlock(g), false);
    const uint32_t first = v.volume().GetGroupInodeTableBlock(g);
    for (uint32_t k = 0; k < tables; ++k) {
      const uint64_t from = uint64_t{g} * inodes_per_group + uint64_t{k} * inodes_per_block;
      const uint64_t to = std::min<uint64_t>(from + inodes_per_block, uint64_t{g + 1} * inodes_per_group);
      if (t.kept.CountSet(static_cast<uint32_t>(from), static_cast<uint32_t>(to)) == 0)
        blocks_.Set(first + k, false);
    }
  }
  // 6.
  inodes_.Swap(t.kept);
  state_.reset();
}

// ---- the selection's walk and the processor's hand-off ----

void ExtFileSelection::Traverse(ExtHashPass* hashes) {
  ExtFileTraversal walk(v_, callback_, context_, v_.allocation().block_bitmap_a(), v_.allocation().inodes(), hashes);
  walk.Run();
  done_ = true;
}

void ExtFileSelection::SetFilter(const Bitmap* inodes) {
  if (inodes == nullptr) {
    filter_set_ = false;
    return;
  }
  v_.allocation().inodes().Assign(*inodes);
  filter_set_ = true;
}

bool Ext2fsProcessor::SetFileTraversal(FileTraversalCallback* callback, uint64_t context, bool deferred) {
  selection_.SetTraversal(callback, context);
  if (deferred) return true;
  volume_.ReadGroupDescriptors();
  allocation_.MarkMetadata(volume_, block_count_);
  journal_.Recover();
  selection_.Traverse(nullptr);
  return false;
}

}  // namespace resizer
